// Block-style YAML emitter for the results document: the scalar analysis,
// implicit tag resolution, style choice and writers of PyYAML's pure-Python
// emitter, as yaml.dump runs them with width 80, indent 2, no canonical form
// and allow_unicode off. The text it produces is ASCII: every other character
// is escaped inside a double-quoted scalar.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "campaign/yaml/text_buffer.h"

namespace kivra::campaign::yaml {

// Tags the document can hold. The resolvable ones are those of the safe
// resolver's implicit table.
enum class Tag : unsigned char {
    Str,
    Null,
    Bool,
    Int,
    Float,
    Timestamp,
    Merge,
    Value,
    Yaml,
    Binary,
    Map,
    Set,
    Seq,
};

// A run of code points in one of the three storage widths of a str.
struct Text {
    int kind;  // 1, 2 or 4 bytes per code point
    const void *data;
    Py_ssize_t len;

    static Text ascii(std::string_view s) {
        return {1, s.data(), static_cast<Py_ssize_t>(s.size())};
    }
    static Text of(PyObject *str) {
        return {static_cast<int>(PyUnicode_KIND(str)), PyUnicode_DATA(str),
                PyUnicode_GET_LENGTH(str)};
    }
};

struct Analysis {
    bool empty = false;
    bool multiline = false;
    bool allow_flow_plain = true;
    bool allow_block_plain = true;
    bool allow_single_quoted = true;
    bool allow_double_quoted = true;
    bool allow_block = true;
};

Analysis analyze_scalar(const Text &t);

// The tag an untagged plain scalar with this text would get (Tag::Str when no
// implicit resolver matches).
Tag resolve_implicit(const Text &t);

// "!!str", "!!float", ...: the tag as the emitter writes it.
std::string_view tag_text(Tag tag);

enum class Style : char { Plain = 0, Single = '\'', Double = '"', Literal = '|' };

// The growing text of the document, written into the str it becomes.
using Buffer = TextBuffer;

class Emitter {
public:
    // The document so far; ASCII only.
    Buffer out;
    // Set when a writer met a character it cannot put out (never expected:
    // the analysis sends such text to the double-quoted writer).
    bool failed = false;

    // A scalar node. `requested` is the representer's style: Plain (none)
    // or Literal. `simple_key` marks a key written before ':'.
    // `analysis`: the analysis of t when the caller has it already.
    // Returns the style it chose.
    Style scalar(Tag tag, const Text &t, Style requested, bool simple_key, bool root = false,
                 const Analysis *analysis = nullptr);
    // Whether a scalar with this tag and text can be written as a simple key.
    static bool is_simple_key(Tag tag, const Text &t, const Analysis &a);

    // Collections of the block style. The caller writes the items between
    // begin and end: for a mapping, key_indent() before each key, then
    // either a simple key and simple_value(), or complex_key() ... then
    // complex_value(); for a sequence, item() before each item.
    void collection_tag(Tag tag);  // the tag, when it is not implicit
    void empty_mapping();
    void empty_sequence();
    long begin_block();  // returns the indent to restore
    void end_block(long saved) { indent_ = saved; }
    void key_indent() { write_indent(); }
    // A simple key as scalar() put it out before right after key_indent()
    // (which always leaves white space behind); simple keys never fold.
    // A value as scalar() put it out before, right after an indicator ('-'
    // or ':', as every value is), when it cannot fold; `indicator`: that
    // rendering wrote one (a quote or a tag).
    void rendered_value(std::string_view text, bool indicator) {
        out.append(text);
        column_ += static_cast<long>(text.size());
        whitespace_ = indention_ = false;
        if (indicator)
            open_ended_ = false;
    }
    void rendered_key(std::string_view text) {
        out.append(text);
        column_ += static_cast<long>(text.size());
        whitespace_ = indention_ = false;
    }
    void simple_value() { write_indicator(":", false); }
    void complex_key() { write_indicator("?", true, false, true); }
    void complex_value() {
        write_indent();
        write_indicator(":", true, false, true);
    }
    void item() {
        write_indent();
        write_indicator("-", true, false, true);
    }

    // Document end and stream end.
    void finish();

private:
    static constexpr long kBestIndent = 2;
    static constexpr long kBestWidth = 80;

    long column_ = 0;
    long indent_ = -1;  // -1: no indentation level yet
    bool whitespace_ = true;
    bool indention_ = true;
    bool open_ended_ = false;

    void write_indicator(std::string_view indicator, bool need_whitespace, bool whitespace = false,
                         bool indention = false);
    void write_indent();
    void write_line_break(Py_UCS4 br = '\n');
    void put(Py_UCS4 ch);

    template <typename C>
    void write_plain(const C *s, Py_ssize_t n, bool split, bool root);
    template <typename C>
    void write_single_quoted(const C *s, Py_ssize_t n, bool split);
    template <typename C>
    void write_double_quoted(const C *s, Py_ssize_t n, bool split);
    template <typename C>
    void write_literal(const C *s, Py_ssize_t n);
    template <typename C>
    void put_run(const C *s, Py_ssize_t start, Py_ssize_t end, bool count);
};

}  // namespace kivra::campaign::yaml
