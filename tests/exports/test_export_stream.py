"""Results documents read as streams: the same values as json.loads, the
same errors, at any chunk size, in bounded memory."""

import io
import json
import tracemalloc

import pytest
from generated import generated_document

from kivra.reporter.export import stream


def read(raw, chunk, monkeypatch):
    """(top, report with its tasks, the tasks' own texts) as a Stream reads raw."""
    monkeypatch.setattr(stream, "CHUNK", chunk)
    with stream.Stream(io.BytesIO(raw), "doc") as doc:
        pairs = list(doc.tasks_with_text())
        report = {**doc.head, "tasks": [t for t, _ in pairs], **doc.tail}
        return doc.top, report, [text for _, text in pairs]


@pytest.mark.parametrize("chunk", [1, 7, 4096, 1 << 22])
@pytest.mark.parametrize("seed", range(4))
def test_generated_documents_read_as_json_loads_reads_them(seed, chunk, tmp_path, monkeypatch):
    text = json.dumps(generated_document(seed, tmp_path))
    top, report, texts = read(text.encode("utf-8", "surrogatepass"), chunk, monkeypatch)
    whole = json.loads(text)
    # json.dumps, since NaN is not equal to itself.
    assert json.dumps(report) == json.dumps(whole["report"])
    assert json.dumps(top) == json.dumps({k: v for k, v in whole.items() if k != "report"})
    # Each task's text is the file's own, not a new encoding of it.
    assert texts == [json.dumps(t) for t in whole["report"].get("tasks", [])]


@pytest.mark.parametrize("text", [
    '{"report": {"tasks": [1, 2}',
    '{"report": {"tasks": [{"a": 1,}]}}',
    '{"report": {"id": "x"} "version": 1}',
    '{"report": {"tasks": []}}\n  x',
    '{"report": {"tasks": ["\\x"]}}',
    '{"version": 3.4, "report": {"tasks": [], "health": tru}}',
    '{"report": {"tasks": [{"a": "unterminated}]}}',
    '{"report"',
    '{"report": {"tasks": [\n1,\n2,\n]}}',
    '{"report": {"id": "x",}}',
    '{"version": 1, }',
])
@pytest.mark.parametrize("chunk", [1, 5, 1 << 22])
def test_malformed_json_gets_json_loads_own_message(text, chunk, monkeypatch):
    with pytest.raises(json.JSONDecodeError) as expected:
        json.loads(text)
    monkeypatch.setattr(stream, "CHUNK", chunk)
    with pytest.raises(stream.StreamError) as got:
        with stream.Stream(io.BytesIO(text.encode()), "doc") as doc:
            list(doc.tasks())
    assert str(got.value) == f"doc: not JSON: {expected.value}"


@pytest.mark.parametrize("raw,message", [
    (b"", "empty file"),
    (b" \n\t", "empty file (only white space)"),
    (b"\xef\xbb\xbf{}", "starts with a UTF-8 byte-order mark; results files are UTF-8 without one"),
    ('{"report": {}}'.encode("utf-16-le"), "is UTF-16 or UTF-32 text; results files are UTF-8"),
    (b'{"report": {"id": "\xc3("}}', "is not UTF-8 text (byte 0xc3 at offset 19); results files are UTF-8"),
    (b"[]", "not a results document (its top level is an array, not an object)"),
    (b"-1.5", "not a results document (its top level is a number, not an object)"),
    (b"{}", 'not a results document: the document has no "report" mapping'),
    (b'{"report": []}', 'not a results document: the document has no "report" mapping'),
])
@pytest.mark.parametrize("chunk", [1, 1 << 22])
def test_what_is_not_a_results_document_is_named(raw, message, chunk, monkeypatch):
    monkeypatch.setattr(stream, "CHUNK", chunk)
    with pytest.raises(stream.StreamError) as got:
        with stream.Stream(io.BytesIO(raw), "doc") as doc:
            list(doc.tasks())
    assert str(got.value) == f"doc: {message}"


def test_a_task_nested_deeper_than_python_recurses_is_read(monkeypatch):
    deep = '{"sections": [' * 10_000 + "]}" * 10_000
    _, report, texts = read(f'{{"report": {{"tasks": [{deep}, {{"id": 2}}]}}}}'.encode(), 1 << 16, monkeypatch)
    assert texts[0] == deep and report["tasks"][1] == {"id": 2}
    node, depth = report["tasks"][0], 1
    while node["sections"]:
        [node] = node["sections"]
        depth += 1
    assert depth == 10_000


def test_past_the_depth_limit_the_document_is_refused(monkeypatch):
    depth = stream.MAX_DEPTH - 2  # the document's own two levels and the tasks' array count too
    text = '{"report": {"tasks": [' + "[" * depth + "]" * depth + "]}}"
    with pytest.raises(stream.StreamError) as got:
        read(text.encode(), 1 << 22, monkeypatch)
    assert str(got.value) == "doc: nested 100,001 levels deep; this reader follows at most 100,000"


def test_memory_stays_bounded_however_big_the_document(monkeypatch):
    task = {"type": "Task", "id": "t", "sections": [{"id": f"tc{i}", "result": {"value": "passed"}} for i in range(200)]}
    text = json.dumps(task)
    raw = ('{"version": "3.4", "report": {"id": "big", "tasks": [' + ", ".join([text] * 3_000) + "]}}").encode()
    assert len(raw) > 20 << 20
    monkeypatch.setattr(stream, "CHUNK", 1 << 16)
    tracemalloc.start()
    try:
        with stream.Stream(io.BytesIO(raw), "big") as doc:
            count = sum(1 for _ in doc.tasks())
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert count == 3_000
    assert peak < 6 << 20, f"{peak:,} bytes at the peak"


def test_an_opener_of_a_parsed_document_reads_the_same():
    document = {"version": "3.4", "report": {"id": "j", "tasks": [{"id": "t"}], "health_summary": {"total": 0}}}
    opener = stream.opener_of(document)
    for _ in range(2):  # each call reads afresh
        with opener() as doc:
            assert (doc.head, list(doc.tasks()), doc.tail, doc.top) == (
                {"id": "j"}, [{"id": "t"}], {"health_summary": {"total": 0}}, {"version": "3.4"})
    with pytest.raises(stream.StreamError):
        stream.opener_of([1])
