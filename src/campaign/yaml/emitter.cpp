// The emitter of emitter.h. Each writer follows the loop of PyYAML's
// emitter step by step (same column bookkeeping, same folding decisions), so
// that line breaks fall where the library puts them.
#include "campaign/yaml/emitter.h"

#include <cstring>

namespace kivra::campaign::yaml {

namespace {

// Turns text into YAML scalars and flow or block punctuation, appending ASCII bytes to a buffer. A
// scalar goes through two questions first: which tag a loader would give the bare text, and which
// styles its characters permit. Emitter::scalar combines both answers to choose a style and to
// decide whether a tag must be written, then runs that style's writer. The writers share the
// column, the indentation level and flags describing the last output, and these decide where
// spaces and line breaks go. Callers set up nesting before writing nodes and call finish last,
// since it closes the final line.
inline bool is_break(Py_UCS4 c) {
    return c == '\n' || c == 0x85 || c == 0x2028 || c == 0x2029;
}
// Zero counts as an end here, so a NUL inside the text behaves like a blank to its neighbours. A
// carriage return is a blank but not a line break.
inline bool is_ws_or_end(Py_UCS4 c) {
    return c == 0 || c == ' ' || c == '\t' || c == '\r' || is_break(c);
}
inline bool is_digit(Py_UCS4 c) {
    return c >= '0' && c <= '9';
}

// ---------------------------------------------------------------------------
// Implicit resolvers. Each matcher accepts exactly the strings that the
// corresponding regular expression of the safe resolver matches in full; the
// caller strips the one trailing line feed that '$' lets through.

template <typename C>
struct Cursor {
    const C *s;
    Py_ssize_t n;
    Py_ssize_t i = 0;
    bool end() const { return i >= n; }
    // Reading past the end gives 0, which is neither a digit nor a character the matchers look
    // for, so they can look ahead without testing the length first.
    Py_UCS4 peek(Py_ssize_t k = 0) const { return i + k < n ? static_cast<Py_UCS4>(s[i + k]) : 0; }
    bool eat(Py_UCS4 c) {
        if (!end() && s[i] == c) {
            ++i;
            return true;
        }
        return false;
    }
    bool eat_sign() { return eat('-') || eat('+'); }
    // [0-9_]*
    void digits_us() {
        while (!end() && (is_digit(s[i]) || s[i] == '_'))
            ++i;
    }
    // (?::[0-5]?[0-9])+ ; returns false unless at least one group matched
    bool sexagesimal() {
        bool any = false;
        while (peek() == ':') {
            // Traced on "190:20:30": after the leading digits each ":20" and ":30" advances by
            // three and the text ends. In "1:75" the 7 is too large for a tens digit, so it is
            // taken alone and the 5 stays behind, which makes the caller's end test fail.
            Py_UCS4 a = peek(1), b = peek(2);
            if (a >= '0' && a <= '5' && is_digit(b)) {
                // two digits, unless a third follows (then only one could
                // match and the next character would not be ':' or '.')
                i += 3;
            } else if (is_digit(a)) {
                i += 2;
            } else {
                break;
            }
            any = true;
        }
        return any;
    }
};

template <typename C>
bool word_in(const C *s, Py_ssize_t n, std::initializer_list<const char *> words) {
    for (const char *w : words) {
        Py_ssize_t k = 0;
        while (k < n && w[k] && static_cast<Py_UCS4>(s[k]) == static_cast<unsigned char>(w[k]))
            ++k;
        // Both strings must run out together, so neither a prefix such as "tru" nor a longer text
        // such as "trues" counts as a word.
        if (k == n && !w[k])
            return true;
    }
    return false;
}

template <typename C>
bool match_bool(const C *s, Py_ssize_t n) {
    return word_in(s, n,
                   {"yes", "Yes", "YES", "no", "No", "NO", "true", "True", "TRUE", "false", "False",
                    "FALSE", "on", "On", "ON", "off", "Off", "OFF"});
}

// The cursor is taken by value, so a failed attempt leaves the caller's position alone. The sign
// is compulsory: "1.5e+3" passes, while "1.5e3" does not and ends up as a string.
template <typename C>
bool exponent_then_end(Cursor<C> c) {
    if (c.end())
        return true;
    if (!(c.eat('e') || c.eat('E')))
        return false;
    if (!c.eat_sign())
        return false;
    if (!is_digit(c.peek()))
        return false;
    while (is_digit(c.peek()))
        ++c.i;
    return c.end();
}

template <typename C>
bool match_float(const C *s, Py_ssize_t n) {
    // [-+]?(?:[0-9][0-9_]*)\.[0-9_]*(?:[eE][-+][0-9]+)?
    {
        // Each alternative starts with a fresh cursor, so a partial match in one cannot affect the
        // next. This first form needs a digit before the point, so "1e+5" without a point is not a
        // float.
        Cursor<C> c{s, n};
        c.eat_sign();
        if (is_digit(c.peek())) {
            ++c.i;
            c.digits_us();
            if (c.eat('.')) {
                c.digits_us();
                if (exponent_then_end(c))
                    return true;
            }
        }
    }
    // \.[0-9][0-9_]*(?:[eE][-+][0-9]+)?
    {
        Cursor<C> c{s, n};
        // No sign is accepted in this form: ".5" is a float, but "+.5" fits none of the
        // alternatives and stays a string.
        if (c.eat('.') && is_digit(c.peek())) {
            ++c.i;
            c.digits_us();
            if (exponent_then_end(c))
                return true;
        }
    }
    // [-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\.[0-9_]*
    {
        Cursor<C> c{s, n};
        c.eat_sign();
        if (is_digit(c.peek())) {
            ++c.i;
            c.digits_us();
            // The point after the groups is what separates this from a base 60 integer: "1:30.5"
            // is a float and "1:30" is left to match_int.
            if (c.sexagesimal() && c.eat('.')) {
                c.digits_us();
                if (c.end())
                    return true;
            }
        }
    }
    // [-+]?\.(?:inf|Inf|INF)
    {
        Cursor<C> c{s, n};
        c.eat_sign();
        if (c.eat('.') && word_in(s + c.i, n - c.i, {"inf", "Inf", "INF"}))
            return true;
    }
    // \.(?:nan|NaN|NAN)
    return n == 4 && s[0] == '.' && word_in(s + 1, 3, {"nan", "NaN", "NAN"});
}

// The character after an optional sign picks the one form that can apply. A leading zero commits
// to binary, hexadecimal or octal, so "089" is no integer, and neither is "01:30", because the
// colon is not an octal digit.
template <typename C>
bool match_int(const C *s, Py_ssize_t n) {
    Cursor<C> c{s, n};
    c.eat_sign();
    Py_ssize_t body = c.i;
    auto all_of = [&](Py_ssize_t from, auto pred) {
        // An empty remainder fails, so a bare "0b" or "0x" is not a number.
        if (from >= n)
            return false;
        for (Py_ssize_t k = from; k < n; ++k)
            if (!pred(static_cast<Py_UCS4>(s[k])))
                return false;
        return true;
    };
    if (body >= n)
        return false;
    Py_UCS4 first = s[body];
    if (first == '0') {
        if (body + 1 == n)
            return true;  // 0
        Py_UCS4 second = s[body + 1];
        if (second == 'b')  // 0b[0-1_]+
            return all_of(body + 2, [](Py_UCS4 ch) { return ch == '0' || ch == '1' || ch == '_'; });
        if (second == 'x')  // 0x[0-9a-fA-F_]+
            return all_of(body + 2, [](Py_UCS4 ch) {
                return is_digit(ch) || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F') ||
                       ch == '_';
            });
        // 0[0-7_]+
        return all_of(body + 1, [](Py_UCS4 ch) { return (ch >= '0' && ch <= '7') || ch == '_'; });
    }
    if (first < '1' || first > '9')
        return false;
    ++c.i;
    c.digits_us();
    if (c.end())
        return true;  // [1-9][0-9_]*
    // [1-9][0-9_]*(?::[0-5]?[0-9])+
    return c.sexagesimal() && c.end();
}

template <typename C>
bool match_null(const C *s, Py_ssize_t n) {
    return n == 0 || (n == 1 && s[0] == '~') || word_in(s, n, {"null", "Null", "NULL"});
}

// Two shapes are accepted: a bare date with two-digit month and day, or a date followed by a full
// time. The one-digit month and day of "2024-1-5" are therefore valid only when a time follows, as
// in "2024-1-5 7:05:09".
template <typename C>
bool match_timestamp(const C *s, Py_ssize_t n) {
    Cursor<C> c{s, n};
    // The increment inside the condition is the step to the next character; its result is at least
    // 1, so that half of the test never rejects anything.
    for (int k = 0; k < 4; ++k)
        if (!is_digit(c.peek()) || !(++c.i))
            return false;
    // [0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]
    if (n == 10 && s[4] == '-' && is_digit(s[5]) && is_digit(s[6]) && s[7] == '-' &&
        is_digit(s[8]) && is_digit(s[9]))
        return true;
    // Taking a second digit greedily needs no backtracking, because what may follow in the pattern
    // is never a digit.
    auto one_or_two = [&c]() {
        if (!is_digit(c.peek()))
            return false;
        ++c.i;
        if (is_digit(c.peek()))
            ++c.i;
        return true;
    };
    auto two = [&c]() {
        if (!is_digit(c.peek()) || !is_digit(c.peek(1)))
            return false;
        c.i += 2;
        return true;
    };
    if (!c.eat('-') || !one_or_two() || !c.eat('-') || !one_or_two())
        return false;
    // (?:[Tt]|[ \t]+)
    if (!(c.eat('T') || c.eat('t'))) {
        if (!(c.peek() == ' ' || c.peek() == '\t'))
            return false;
        while (c.peek() == ' ' || c.peek() == '\t')
            ++c.i;
    }
    if (!one_or_two() || !c.eat(':') || !two() || !c.eat(':') || !two())
        return false;
    if (c.eat('.'))
        while (is_digit(c.peek()))
            ++c.i;
    if (c.end())
        return true;
    // (?:[ \t]*(?:Z|[-+][0-9][0-9]?(?::[0-9][0-9])?))?
    while (c.peek() == ' ' || c.peek() == '\t')
        ++c.i;
    // Blanks skipped just before must lead to a zone. A time with trailing blanks and nothing
    // after them fails here, since neither Z nor a sign is found.
    if (c.eat('Z'))
        return c.end();
    if (!c.eat_sign() || !one_or_two())
        return false;
    if (c.end())
        return true;
    return c.eat(':') && two() && c.end();
}

template <typename C>
Tag resolve_impl(const C *s, Py_ssize_t n) {
    if (n == 0)
        return Tag::Null;
    // The resolvers are chosen by the first character; '$' also matches just
    // before a final line feed.
    Py_UCS4 first = s[0];
    // The first character was read before this shortening, so a text that is just a line feed
    // reaches the default case with length 0 and resolves to a string. "true" followed by one line
    // feed still resolves to a boolean.
    if (s[n - 1] == '\n')
        --n;
    switch (first) {
        case 'y':
        case 'Y':
        case 'n':
        case 'N':
        case 't':
        case 'T':
        case 'f':
        case 'F':
        case 'o':
        case 'O':
            if (n > 5)
                return Tag::Str;  // longer than any of the words
            if (match_bool(s, n))
                return Tag::Bool;
            // Only words starting with n or N can be null here; the empty text and the tilde have
            // their own branches.
            if ((first == 'n' || first == 'N') && match_null(s, n))
                return Tag::Null;
            return Tag::Str;
        case '~':
            return n == 1 ? Tag::Null : Tag::Str;
        case '<':
            return n == 2 && s[1] == '<' ? Tag::Merge : Tag::Str;
        case '=':
            return n == 1 ? Tag::Value : Tag::Str;
        case '!':
        case '&':
        case '*':
            return n == 1 ? Tag::Yaml : Tag::Str;
        case '.':
            return match_float(s, n) ? Tag::Float : Tag::Str;
        case '-':
        case '+':
            if (match_float(s, n))
                return Tag::Float;
            if (match_int(s, n))
                return Tag::Int;
            return Tag::Str;
        default:
            // The date test comes last and sees text that neither number matcher accepted, for
            // example "2024-01-05", whose hyphens stop both of them.
            if (is_digit(first)) {
                if (match_float(s, n))
                    return Tag::Float;
                if (match_int(s, n))
                    return Tag::Int;
                if (match_timestamp(s, n))
                    return Tag::Timestamp;
            }
            return Tag::Str;
    }
}

// ---------------------------------------------------------------------------
// Scalar analysis (allow_unicode off: everything outside printable ASCII and
// the line feed counts as special).

// Printable ASCII characters that take no part in the analysis: neither
// white space nor an indicator anywhere in a scalar.
struct QuietTable {
    // Starts out false throughout, so control characters, the space and DEL stay out of the quiet
    // set and get the full analysis. Marking an indicator as quiet by mistake would make
    // analyze_impl skip it and allow a style that reads back differently.
    bool quiet[128] = {};
    constexpr QuietTable() {
        for (int c = 0x21; c <= 0x7E; ++c)
            quiet[c] = true;
        for (char c : std::string_view("#,[]{}&*!|>'\"%@`?:-"))
            quiet[static_cast<unsigned char>(c)] = false;
    }
};
constexpr QuietTable kQuiet;

// Every flag of the library's analysis depends only on a character and its
// two neighbours, so the loop can skip the quiet characters.
template <typename C>
Analysis analyze_impl(const C *s, Py_ssize_t n) {
    Analysis a;
    // Empty text cannot be a plain scalar in flow context or a block scalar. The empty flag also
    // keeps it from being written plain as a simple key.
    if (n == 0) {
        a.empty = true;
        a.allow_flow_plain = false;
        a.allow_block = false;
        return a;
    }
    bool block_indicators = false, flow_indicators = false, line_breaks = false, special = false;
    bool leading_space = false, leading_break = false, trailing_space = false,
         trailing_break = false;
    bool break_space = false, space_break = false;
    auto starts = [&](const char *p) {
        return n >= 3 && s[0] == static_cast<unsigned char>(p[0]) &&
               s[1] == static_cast<unsigned char>(p[1]) && s[2] == static_cast<unsigned char>(p[2]);
    };
    // Text that begins like a document marker must not be written plain, even if a word character
    // follows the three marks. It needs its own test because dots are quiet characters in the loop
    // below.
    if (starts("---") || starts("..."))
        block_indicators = flow_indicators = true;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 ch = s[i];
        if (ch < 128 && kQuiet.quiet[ch])
            continue;
        // The start and the end of the text count as white space. So "a:" is barred from block
        // plain style like "a: b", whereas "a:b" is not; likewise "a #b" is barred and "a#b" is
        // not.
        bool preceded_by_ws = i == 0 || is_ws_or_end(s[i - 1]);
        bool followed_by_ws = i + 1 >= n || is_ws_or_end(s[i + 1]);
        if (i == 0) {
            switch (ch) {
                case '#':
                case ',':
                case '[':
                case ']':
                case '{':
                case '}':
                case '&':
                case '*':
                case '!':
                case '|':
                case '>':
                case '\'':
                case '"':
                case '%':
                case '@':
                case '`':
                    flow_indicators = block_indicators = true;
                    break;
                case '?':
                case ':':
                    flow_indicators = true;
                    if (followed_by_ws)
                        block_indicators = true;
                    break;
                // A leading hyphen matters only before white space or the end, so "-x" may stay
                // plain while "- x" and a lone "-" may not.
                case '-':
                    if (followed_by_ws)
                        flow_indicators = block_indicators = true;
                    break;
                default:
                    break;
            }
        } else {
            switch (ch) {
                case ',':
                case '?':
                case '[':
                case ']':
                case '{':
                case '}':
                    flow_indicators = true;
                    break;
                case ':':
                    flow_indicators = true;
                    if (followed_by_ws)
                        block_indicators = true;
                    break;
                case '#':
                    if (preceded_by_ws)
                        flow_indicators = block_indicators = true;
                    break;
                default:
                    break;
            }
        }
        if (is_break(ch))
            line_breaks = true;
        // Tabs, carriage returns, DEL and everything beyond ASCII are special, and a special
        // character leaves double quotes as the remaining style.
        if (!(ch == '\n' || (ch >= 0x20 && ch <= 0x7E)))
            special = true;
        if (ch == ' ') {
            if (i == 0)
                leading_space = true;
            if (i == n - 1)
                trailing_space = true;
            if (i > 0 && is_break(s[i - 1]))
                break_space = true;
        } else if (is_break(ch)) {
            if (i == 0)
                leading_break = true;
            if (i == n - 1)
                trailing_break = true;
            // The two mixed orders differ in effect. A space before a break rules out plain,
            // single-quoted and literal styles; a space after a break rules out plain and single
            // quotes but still permits literal.
            if (i > 0 && s[i - 1] == ' ')
                space_break = true;
        }
    }
    if (leading_space || leading_break || trailing_space || trailing_break)
        a.allow_flow_plain = a.allow_block_plain = false;
    if (trailing_space)
        a.allow_block = false;
    if (break_space)
        a.allow_flow_plain = a.allow_block_plain = a.allow_single_quoted = false;
    if (space_break || special)
        a.allow_flow_plain = a.allow_block_plain = a.allow_single_quoted = a.allow_block = false;
    if (line_breaks)
        a.allow_flow_plain = a.allow_block_plain = false;
    if (flow_indicators)
        a.allow_flow_plain = false;
    if (block_indicators)
        a.allow_block_plain = false;
    a.multiline = line_breaks;
    return a;
}

// Instantiates the callable for the width of the stored characters, so the loops index the text
// directly. The data pointer must really hold elements of the size given by kind.
template <typename F>
auto with_chars(const Text &t, F &&f) {
    switch (t.kind) {
        case 1:
            return f(static_cast<const Py_UCS1 *>(t.data), t.len);
        case 2:
            return f(static_cast<const Py_UCS2 *>(t.data), t.len);
        default:
            return f(static_cast<const Py_UCS4 *>(t.data), t.len);
    }
}

// Returns null when no short form exists, which sends append_escape to the hexadecimal forms.
const char *escape_of(Py_UCS4 ch) {
    switch (ch) {
        case 0x00:
            return "0";
        case 0x07:
            return "a";
        case 0x08:
            return "b";
        case 0x09:
            return "t";
        case 0x0A:
            return "n";
        case 0x0B:
            return "v";
        case 0x0C:
            return "f";
        case 0x0D:
            return "r";
        case 0x1B:
            return "e";
        case '"':
            return "\"";
        case '\\':
            return "\\";
        case 0x85:
            return "N";
        case 0xA0:
            return "_";
        case 0x2028:
            return "L";
        case 0x2029:
            return "P";
        default:
            return nullptr;
    }
}

// \x%02X, \u%04X or \U%08X, or the short escape; returns its length.
long append_escape(Buffer &out, Py_UCS4 ch) {
    out.push_back('\\');
    if (const char *e = escape_of(ch)) {
        out.push_back(e[0]);
        return 2;
    }
    static const char kHex[] = "0123456789ABCDEF";
    int digits;
    if (ch <= 0xFF) {
        out.push_back('x');
        digits = 2;
    } else if (ch <= 0xFFFF) {
        out.push_back('u');
        digits = 4;
    } else {
        out.push_back('U');
        digits = 8;
    }
    // Writes the highest hexadecimal digit first. For 0xE9 two digits give \xE9 and a result of 4,
    // which the caller adds to its column.
    for (int d = digits - 1; d >= 0; --d)
        out.push_back(kHex[(ch >> (4 * d)) & 0xF]);
    return 2 + digits;
}

}  // namespace

Analysis analyze_scalar(const Text &t) {
    return with_chars(t, [](auto s, Py_ssize_t n) { return analyze_impl(s, n); });
}

Tag resolve_implicit(const Text &t) {
    return with_chars(t, [](auto s, Py_ssize_t n) { return resolve_impl(s, n); });
}

std::string_view tag_text(Tag tag) {
    switch (tag) {
        case Tag::Str:
            return "!!str";
        case Tag::Null:
            return "!!null";
        case Tag::Bool:
            return "!!bool";
        case Tag::Int:
            return "!!int";
        case Tag::Float:
            return "!!float";
        case Tag::Timestamp:
            return "!!timestamp";
        case Tag::Merge:
            return "!!merge";
        case Tag::Value:
            return "!!value";
        case Tag::Yaml:
            return "!!yaml";
        case Tag::Binary:
            return "!!binary";
        case Tag::Map:
            return "!!map";
        case Tag::Set:
            return "!!set";
        case Tag::Seq:
            return "!!seq";
    }
    return "!!str";
}

// ---------------------------------------------------------------------------
// Low-level writers

void Emitter::put(Py_UCS4 ch) {
    if (ch >= 0x80) {
        failed = true;
        return;
    }
    out.push_back(static_cast<char>(ch));
}

// A run of text that the analysis let through to this style: printable
// ASCII only.
template <typename C>
void Emitter::put_run(const C *s, Py_ssize_t start, Py_ssize_t end, bool count) {
    // One-byte text is copied without looking at the characters, so a Latin-1 letter would not be
    // caught here as it is in put. The style choice has to keep such text away from this path.
    if constexpr (sizeof(C) == 1) {
        out.append(reinterpret_cast<const char *>(s + start), static_cast<size_t>(end - start));
    } else {
        for (Py_ssize_t k = start; k < end; ++k)
            put(s[k]);
    }
    if (count)
        column_ += end - start;
}

// whitespace_ says whether a separating space is already present, so none is doubled. indention_
// survives only while each indicator on the line permits it, which lets nested block content start
// on the same line. Any indicator also cancels a pending open end.
void Emitter::write_indicator(std::string_view indicator, bool need_whitespace, bool whitespace,
                              bool indention) {
    if (!whitespace_ && need_whitespace) {
        out.push_back(' ');
        column_ += 1;
    }
    out.append(indicator);
    column_ += static_cast<long>(indicator.size());
    whitespace_ = whitespace;
    indention_ = indention_ && indention;
    open_ended_ = false;
}

void Emitter::write_indent() {
    long indent = indent_ < 0 ? 0 : indent_;
    // A new line is started unless the current one holds just indentation and permitted indicators
    // and has not passed the target column. Right after a line break with target 0 this does
    // nothing, so repeated calls add no blank lines.
    if (!indention_ || column_ > indent || (column_ == indent && !whitespace_))
        write_line_break();
    if (column_ < indent) {
        static constexpr char kSpaces[] =
            "                                                                ";
        whitespace_ = true;
        for (long left = indent - column_; left > 0;) {
            long chunk = left < 64 ? left : 64;
            out.append(kSpaces, static_cast<size_t>(chunk));
            left -= chunk;
        }
        column_ = indent;
    }
}

void Emitter::write_line_break(Py_UCS4 br) {
    whitespace_ = true;
    indention_ = true;
    column_ = 0;
    put(br);
}

// A plain scalar at the root marks the document open-ended even when it is empty, which makes
// finish add the end marker.
template <typename C>
void Emitter::write_plain(const C *s, Py_ssize_t n, bool split, bool root) {
    if (root)
        open_ended_ = true;
    if (n == 0)
        return;
    if (!whitespace_) {
        out.push_back(' ');
        column_ += 1;
    }
    whitespace_ = indention_ = false;
    if constexpr (sizeof(C) == 1) {
        // Plain scalars never hold line breaks (the analysis forbids the
        // style then): words and runs of blanks only.
        const char *p = reinterpret_cast<const char *>(s);
        Py_ssize_t pos = 0;
        while (pos < n) {
            const void *hit = std::memchr(p + pos, ' ', static_cast<size_t>(n - pos));
            Py_ssize_t sp = hit ? static_cast<const char *>(hit) - p : n;
            out.append(p + pos, static_cast<size_t>(sp - pos));
            column_ += sp - pos;
            if (sp == n)
                break;
            Py_ssize_t e = sp;
            while (e < n && p[e] == ' ')
                ++e;
            // Only a single space may become a line break, since a reader folds the break back
            // into one space; a longer run would lose its length. The column is tested after the
            // word is written, so a line can run past the width by the rest of that word.
            if (e - sp == 1 && column_ > kBestWidth && split) {
                write_indent();
                whitespace_ = indention_ = false;
            } else {
                out.append(static_cast<size_t>(e - sp), ' ');
                column_ += e - sp;
            }
            pos = e;
        }
        return;
    }
    bool spaces = false, breaks = false;
    Py_ssize_t start = 0;
    // The extra pass at end equal to n has no character and serves to flush the last run.
    for (Py_ssize_t end = 0; end <= n; ++end) {
        bool has = end < n;
        Py_UCS4 ch = has ? static_cast<Py_UCS4>(s[end]) : 0;
        if (spaces) {
            if (!has || ch != ' ') {
                if (start + 1 == end && column_ > kBestWidth && split) {
                    write_indent();
                    whitespace_ = indention_ = false;
                } else {
                    put_run(s, start, end, true);
                }
                start = end;
            }
        } else if (breaks) {
            if (!has || !is_break(ch)) {
                if (s[start] == '\n')
                    write_line_break();
                for (Py_ssize_t k = start; k < end; ++k)
                    write_line_break(s[k]);
                write_indent();
                whitespace_ = indention_ = false;
                start = end;
            }
        } else if (!has || ch == ' ' || is_break(ch)) {
            put_run(s, start, end, true);
            start = end;
        }
        if (has) {
            spaces = ch == ' ';
            breaks = is_break(ch);
        }
    }
}

template <typename C>
void Emitter::write_single_quoted(const C *s, Py_ssize_t n, bool split) {
    write_indicator("'", true);
    bool spaces = false, breaks = false;
    Py_ssize_t start = 0;
    for (Py_ssize_t end = 0; end <= n; ++end) {
        bool has = end < n;
        Py_UCS4 ch = has ? static_cast<Py_UCS4>(s[end]) : 0;
        if (spaces) {
            if (!has || ch != ' ') {
                // The first and last characters are excluded, because a space folded right beside
                // a quote would not be restored on reading.
                if (start + 1 == end && column_ > kBestWidth && split && start != 0 && end != n)
                    write_indent();
                else
                    put_run(s, start, end, true);
                start = end;
            }
        } else if (breaks) {
            if (!has || !is_break(ch)) {
                // A lone line feed in quoted text is read back as a space, so one extra break is
                // written. "a", line feed, "b" thus comes out with an empty line between the two
                // letters.
                if (s[start] == '\n')
                    write_line_break();
                for (Py_ssize_t k = start; k < end; ++k)
                    write_line_break(s[k]);
                write_indent();
                start = end;
            }
        } else if (!has || ch == ' ' || is_break(ch) || ch == '\'') {
            if (start < end) {
                put_run(s, start, end, true);
                start = end;
            }
        }
        // The run before the quote has been flushed already. The quote is written twice, and start
        // moves past it so it is not copied again: it's becomes 'it''s'.
        if (has && ch == '\'') {
            out.append("''");
            column_ += 2;
            start = end + 1;
        }
        if (has) {
            spaces = ch == ' ';
            breaks = is_break(ch);
        }
    }
    write_indicator("'", false);
}

template <typename C>
void Emitter::write_double_quoted(const C *s, Py_ssize_t n, bool split) {
    write_indicator("\"", true);
    Py_ssize_t start = 0;
    for (Py_ssize_t end = 0; end <= n; ++end) {
        bool has = end < n;
        Py_UCS4 ch = has ? static_cast<Py_UCS4>(s[end]) : 0;
        // An escape leaves start one past end, which the split test below uses to recognise that a
        // break may go here.
        if (!has || ch == '"' || ch == '\\' || ch == 0x85 || ch == 0x2028 || ch == 0x2029 ||
            ch == 0xFEFF || !(ch >= 0x20 && ch <= 0x7E)) {
            if (start < end) {
                put_run(s, start, end, true);
                start = end;
            }
            if (has) {
                column_ += append_escape(out, ch);
                start = end + 1;
            }
        }
        // A line may be split before a space or next to an escape, but not at the first or last
        // character. The upper limit also keeps s[start] in range below, where start can be end +
        // 1.
        if (0 < end && end < n - 1 && (ch == ' ' || start >= end) &&
            column_ + (end - start) > kBestWidth && split) {
            // text[start:end] + '\\' (empty when an escape just moved start past end)
            Py_ssize_t from = start < end ? start : end;
            if (start < end)
                start = end;
            put_run(s, from, end, false);
            out.push_back('\\');
            column_ += (end - from) + 1;
            write_indent();
            whitespace_ = indention_ = false;
            // The backslash at the line end joins the lines without adding a space, and leading
            // blanks on the next line are dropped by a reader. A space that starts the new line is
            // therefore escaped to survive.
            if (s[start] == ' ') {
                out.push_back('\\');
                column_ += 1;
            }
        }
    }
    write_indicator("\"", false);
}

template <typename C>
void Emitter::write_literal(const C *s, Py_ssize_t n) {
    char hints[3];
    int h = 0;
    if (n > 0) {
        // Leading blanks or breaks would mislead a reader that infers the indentation, so the step
        // is stated; the fixed digit has to agree with kBestIndent. The second hint describes the
        // end: "a" gives "|-", "a" with one line feed gives "|", and with two gives "|+".
        if (s[0] == ' ' || is_break(s[0]))
            hints[h++] = '2';
        if (!is_break(s[n - 1]))
            hints[h++] = '-';
        else if (n == 1 || is_break(s[n - 2]))
            hints[h++] = '+';
    }
    std::string indicator = "|";
    indicator.append(hints, static_cast<size_t>(h));
    write_indicator(indicator, true);
    // Must follow write_indicator, which resets open_ended_. With kept trailing breaks, finish
    // then writes an explicit end marker.
    if (h > 0 && hints[h - 1] == '+')
        open_ended_ = true;
    write_line_break();
    // Starting as if after a break makes the first pass indent the first line. Breaks are copied
    // one for one, as literal text is not folded, and empty lines get no indentation.
    bool breaks = true;
    Py_ssize_t start = 0;
    for (Py_ssize_t end = 0; end <= n; ++end) {
        bool has = end < n;
        Py_UCS4 ch = has ? static_cast<Py_UCS4>(s[end]) : 0;
        if (breaks) {
            if (!has || !is_break(ch)) {
                for (Py_ssize_t k = start; k < end; ++k)
                    write_line_break(s[k]);
                if (has)
                    write_indent();
                start = end;
            }
        } else if (!has || is_break(ch)) {
            // The library does not advance the column for literal text.
            put_run(s, start, end, false);
            // Text without a final break still has its line closed; the "-" hint tells a reader to
            // discard that break.
            if (!has)
                write_line_break();
            start = end;
        }
        if (has)
            breaks = is_break(ch);
    }
}

// ---------------------------------------------------------------------------
// Nodes

bool Emitter::is_simple_key(Tag tag, const Text &t, const Analysis &a) {
    // The prepared tag counts towards the length even when it is not written.
    Py_ssize_t length = static_cast<Py_ssize_t>(tag_text(tag).size()) + t.len;
    // The limit is exclusive and includes the tag: with "!!str" taking 5, a string key may have at
    // most 122 characters.
    return length < 128 && !a.empty && !a.multiline;
}

Style Emitter::scalar(Tag tag, const Text &t, Style requested, bool simple_key, bool root,
                      const Analysis *analysis) {
    // A supplied analysis must belong to this same text, since the plain, single-quoted and
    // literal writers copy one-byte characters on the strength of it.
    Analysis a = analysis ? *analysis : analyze_scalar(t);
    bool implicit_plain = resolve_implicit(t) == tag;
    bool implicit_quoted = tag == Tag::Str;

    Style style;
    // Plain needs the bare text to resolve to the wanted tag. The string "123" resolves to an
    // integer, so a plain request falls to single quotes. A literal request that is not allowed
    // goes straight to double quotes, as does any request other than plain or literal.
    if (requested == Style::Plain && implicit_plain && !(simple_key && (a.empty || a.multiline)) &&
        a.allow_block_plain)
        style = Style::Plain;
    else if (requested == Style::Literal && !simple_key && a.allow_block)
        style = Style::Literal;
    else if (requested == Style::Plain && a.allow_single_quoted && !(simple_key && a.multiline))
        style = Style::Single;
    else
        style = Style::Double;

    // Quoted and literal text reads back as a string, so any other tag must be spelled out there.
    // The tag goes out before the scalar and moves the column, which affects where the text is
    // folded.
    if (!((style == Style::Plain && implicit_plain) || (style != Style::Plain && implicit_quoted)))
        write_indicator(tag_text(tag), true);

    long saved = indent_;
    // Continuation lines sit one step deeper than the parent, and at the root they use a full step
    // rather than 0. The old level is restored after writing so that sibling nodes line up.
    indent_ = indent_ < 0 ? kBestIndent : indent_ + kBestIndent;
    // A simple key has to stay on one line, so folding is switched off for it.
    bool split = !simple_key;
    with_chars(t, [&](auto s, Py_ssize_t n) {
        switch (style) {
            case Style::Plain:
                write_plain(s, n, split, root);
                break;
            case Style::Single:
                write_single_quoted(s, n, split);
                break;
            case Style::Double:
                write_double_quoted(s, n, split);
                break;
            case Style::Literal:
                write_literal(s, n);
                break;
        }
        return 0;
    });
    indent_ = saved;
    return style;
}

// Mappings and sequences are recognised from their syntax; a set would read back as a mapping
// without its tag.
void Emitter::collection_tag(Tag tag) {
    if (tag != Tag::Map && tag != Tag::Seq)
        write_indicator(tag_text(tag), true);
}

void Emitter::empty_mapping() {
    write_indicator("{", true, true);
    write_indicator("}", false);
}

void Emitter::empty_sequence() {
    write_indicator("[", true, true);
    write_indicator("]", false);
}

// The first block starts at column 0 and nested ones go a step deeper. The previous level is
// returned, and the caller has to put it back into indent_ when the block ends.
long Emitter::begin_block() {
    long saved = indent_;
    // increase_indent(flow=False, indentless=False): the dumper never asks
    // for indentless sequences.
    indent_ = indent_ < 0 ? 0 : indent_ + kBestIndent;
    return saved;
}

void Emitter::finish() {
    // Document end: the last line is closed.
    long keep = indent_;
    // A negative level is treated as column 0, so write_indent ends the line if anything is on it.
    // A root plain scalar abc gives "abc", then "..." on its own line, closed by the second call.
    indent_ = -1;
    write_indent();
    if (open_ended_) {
        write_indicator("...", true);
        write_indent();
    }
    indent_ = keep;
}

}  // namespace kivra::campaign::yaml
