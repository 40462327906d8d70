"""Token shards: ids against independent tokenizers, the same bytes for any number of workers
and engines, shard cutting and the index, resuming, bad input, and the output folder's rules."""

from __future__ import annotations

import gzip
import hashlib
import json
import os
import pickle
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest

from conftest import SHARED, SHARED_TOKENIZERS, requires_shared_tokenizers
from velkorin import shards

CORPUS = SHARED / "corpus"
requires_corpus = pytest.mark.skipif(not CORPUS.is_dir(), reason="../shared/corpus (the real texts) is absent")

# Small documents with what tends to break a pipeline: empty and one-character texts, CJK, a
# combining mark, emoji, CR/LF, the end-of-text token's own text (ordinary text here).
EDGE_TEXTS = ["", "a", " ", "Hello world", "世界は広い", "e\u0301 🙂👍🏽", "line\r\nbreak\n", "<|endoftext|>", "x" * 3000]


def corpus_texts(limit_bytes: int = 400_000) -> list[str]:
    """Brown paragraphs, UDHR files and code, about `limit_bytes` of each, plus the edge texts."""
    texts = list(EDGE_TEXTS)
    if CORPUS.is_dir():
        brown = (CORPUS / "english" / "brown.txt").read_text(encoding="utf-8")[:limit_bytes]
        texts += [p for p in brown.split("\n\n") if p.strip()]
        size = 0
        for f in sorted((CORPUS / "udhr").glob("*.txt"))[::9]:
            texts.append(f.read_text(encoding="utf-8"))
            size += len(texts[-1])
            if size > limit_bytes:
                break
        texts.append((CORPUS / "code" / "python_sample.py").read_text(encoding="utf-8")[:limit_bytes])
    return texts


def documents_of(folder: Path) -> list[np.ndarray]:
    """Every document of a shard folder, in order, each with its end-of-text id."""
    manifest = shards.read_manifest(folder)
    docs = []
    for i, shard in enumerate(manifest["shards"]):
        ids, offsets = shards.load_shard(folder, i)
        assert offsets[0] == 0 and offsets[-1] == len(ids) == shard["tokens"]
        assert len(offsets) == shard["documents"] + 1
        docs += [np.asarray(ids[a:b]) for a, b in zip(offsets[:-1], offsets[1:])]
    return docs


def folder_bytes(folder: Path) -> dict[str, bytes]:
    """The shard files of a folder (the manifest holds the command line, so it is left out)."""
    return {p.name: p.read_bytes() for p in sorted(folder.iterdir()) if p.name != shards.MANIFEST}


def write_jsonl(path: Path, texts: list[str], field: str = "text") -> Path:
    path.write_text("".join(json.dumps({field: t, "id": i}) + "\n" for i, t in enumerate(texts)), encoding="utf-8")
    return path


@pytest.fixture(scope="module")
def gpt2():
    return shards.resolve_model("r50k_base")


def tiktoken_gpt2():
    tiktoken = pytest.importorskip("tiktoken")
    import tiktoken.load

    from velkorin import _tiktoken

    path = Path(_tiktoken.__file__).parent / "data" / "r50k_base.tiktoken"
    definition = _tiktoken.ENCODINGS["r50k_base"]
    return tiktoken.Encoding("r50k_base", pat_str=definition["pattern"], mergeable_ranks=tiktoken.load.load_tiktoken_bpe(str(path)),
                             special_tokens=definition["special_tokens"])


class TestIdsAgainstOracles:
    def test_gpt2_shards_hold_tiktoken_ids_and_an_end_of_text_after_each_document(self, tmp_path, gpt2):
        texts = corpus_texts()
        summary = shards.write_shards(texts, tmp_path / "out", model=gpt2, shard_tokens=20_000)
        enc = tiktoken_gpt2()
        docs = documents_of(tmp_path / "out")
        assert summary.dtype == "uint16" and summary.eot_id == 50256 and summary.shards > 3
        assert len(docs) == len(texts) == summary.documents
        for text, doc in zip(texts, docs):
            assert doc.dtype == np.dtype("<u2")
            assert doc[:-1].tolist() == enc.encode_ordinary(text) and doc[-1] == 50256

    @requires_shared_tokenizers
    @pytest.mark.parametrize("name, dtype", [("gpt4o.json", "uint32"), ("llama2.json", "uint16")])
    def test_tokenizer_json_models_against_tokenizers(self, tmp_path, name, dtype):
        tokenizers = pytest.importorskip("tokenizers")
        path = SHARED_TOKENIZERS / name
        oracle = tokenizers.Tokenizer.from_file(str(path))
        oracle = oracle if hasattr(oracle, "encode") else oracle.compile()
        # tokenizers matches added tokens inside text; shards encode every text as ordinary text.
        texts = [t for t in corpus_texts(60_000) if "<|endoftext|>" not in t]
        summary = shards.write_shards(texts, tmp_path / "out", model=str(path), shard_tokens=7_000, file_format="bin")
        source = shards.resolve_model(str(path))
        eot, _ = source.default_eot()
        assert summary.dtype == dtype and summary.eot_id == eot
        for text, doc in zip(texts, documents_of(tmp_path / "out")):
            assert doc[:-1].tolist() == oracle.encode(text, add_special_tokens=False).ids and doc[-1] == eot


class TestSameBytesEverywhere:
    @requires_corpus
    def test_workers_iterables_and_formats_give_identical_shards(self, tmp_path, gpt2):
        texts = [t for t in corpus_texts(200_000) if t.strip()]
        jsonl = write_jsonl(tmp_path / "c.jsonl", texts)
        gz = tmp_path / "c.jsonl.gz"
        gz.write_bytes(gzip.compress(jsonl.read_bytes()))
        inputs = {"jsonl": [jsonl], "gzip": [gz]}
        zstandard = pytest.importorskip("zstandard")
        zst = tmp_path / "c.jsonl.zst"
        zst.write_bytes(zstandard.ZstdCompressor().compress(jsonl.read_bytes()))
        inputs["zstd"] = [zst]
        pq = pytest.importorskip("pyarrow.parquet")
        import pyarrow

        pq.write_table(pyarrow.table({"text": texts}), tmp_path / "c.parquet", row_group_size=50)
        inputs["parquet"] = [tmp_path / "c.parquet"]

        shards.CHUNK_BYTES, chunk = 64 << 10, shards.CHUNK_BYTES  # many units per file
        try:
            reference = shards.write_shards(texts, tmp_path / "ref", model=gpt2, shard_tokens=30_000)
            expected = folder_bytes(tmp_path / "ref")
            for label, paths in inputs.items():
                for workers in (1, 3):
                    out = tmp_path / f"{label}-{workers}"
                    summary = shards.tokenize_files(paths, out, model=gpt2, shard_tokens=30_000, workers=workers)
                    assert folder_bytes(out) == expected, (label, workers)
                    assert (summary.documents, summary.tokens) == (reference.documents, reference.tokens)
        finally:
            shards.CHUNK_BYTES = chunk


class TestShardCutting:
    @pytest.mark.parametrize(
        "lengths, shard_tokens, expected",
        [
            ([3, 3, 3], 6, [[3, 3], [3]]),  # exactly full, then the rest
            ([3, 3, 3], 5, [[3], [3], [3]]),
            ([10, 2, 2], 5, [[10], [2, 2]]),  # a document longer than a shard: a shard of its own
            ([2, 10, 2], 5, [[2], [10], [2]]),
            ([1] * 7, 100, [[1] * 7]),
        ],
    )
    def test_a_shard_holds_whole_documents(self, tmp_path, gpt2, lengths, shard_tokens, expected):
        texts = [" the" * (n - 1) for n in lengths]  # n - 1 ids of " the" and the end-of-text id
        shards.write_shards(texts, tmp_path / "o", model=gpt2, shard_tokens=shard_tokens)
        manifest = shards.read_manifest(tmp_path / "o")
        got = []
        for i in range(len(manifest["shards"])):
            _, offsets = shards.load_shard(tmp_path / "o", i)
            got.append(np.diff(offsets).tolist())
        assert got == expected

    def test_manifest_describes_the_run(self, tmp_path, gpt2):
        shards.write_shards(["one", "two"], tmp_path / "o", model=gpt2)
        manifest = shards.read_manifest(tmp_path / "o")
        assert manifest["model"] == {"name": "r50k_base", "kind": "tiktoken", "sha256": gpt2.sha256}
        assert (manifest["dtype"], manifest["eot_id"], manifest["complete"]) == ("uint16", 50256, True)
        shard = manifest["shards"][0]
        assert hashlib.sha256((tmp_path / "o" / shard["name"]).read_bytes()).hexdigest() == shard["sha256"]
        assert manifest["totals"] == {"documents": 2, "tokens": 4, "text_bytes": 6, "skipped": {}}

    def test_eot_named_by_token_or_id(self, tmp_path, gpt2):
        assert gpt2.resolve_eot("<|endoftext|>") == (50256, "<|endoftext|>")
        assert gpt2.resolve_eot("220")[0] == 220
        with pytest.raises(ValueError, match="no token"):
            gpt2.resolve_eot("<nope>")
        shards.write_shards(["x"], tmp_path / "o", model=gpt2, eot=0)
        assert documents_of(tmp_path / "o")[0].tolist() == [87, 0]
        with pytest.raises(ValueError, match="is not an id of r50k_base"):
            shards.write_shards(["x"], tmp_path / "o2", model=gpt2, eot=50257)
        assert len(pickle.dumps(gpt2)) < len(gpt2.document) + 1000  # the bytes, not the parsed document


class Crash(Exception):
    pass


class CrashingEngine(shards.Engine):
    """Encodes in this process and fails after `units` units, like a killed run."""

    def __init__(self, units: int):
        self.left = units

    def submit(self, unit):
        if self.left == 0:
            raise Crash()
        self.left -= 1
        return super().submit(unit)


class TestResume:
    def test_an_interrupted_run_resumes_to_the_same_bytes_without_redoing_shards(self, tmp_path, gpt2):
        texts = [f"document {i} " + "word " * (i % 37) for i in range(3000)]
        path = tmp_path / "in.txt"
        path.write_text("\n".join(texts) + "\n", encoding="utf-8")
        shards.CHUNK_BYTES, chunk = 4096, shards.CHUNK_BYTES
        try:
            common = dict(model=gpt2, shard_tokens=2_000, text_docs="line")
            shards.tokenize_files([path], tmp_path / "whole", workers=1, **common)
            with pytest.raises(Crash):
                shards.tokenize_files([path], tmp_path / "cut", engine=CrashingEngine(12), **common)
            manifest = shards.read_manifest(tmp_path / "cut")
            finished = {s["name"]: (tmp_path / "cut" / s["name"]).stat().st_mtime_ns for s in manifest["shards"]}
            assert not manifest["complete"] and len(finished) >= 3
            # What a crash between writing and recording a shard leaves behind.
            (tmp_path / "cut" / ".shard_000099.npy.tmp-1").write_bytes(b"partial")
            summary = shards.tokenize_files([path], tmp_path / "cut", workers=2, **common)
            assert summary.resumed_from == len(finished)
            assert folder_bytes(tmp_path / "cut") == folder_bytes(tmp_path / "whole")
            for name, mtime in finished.items():
                assert (tmp_path / "cut" / name).stat().st_mtime_ns == mtime
            whole, cut = shards.read_manifest(tmp_path / "whole"), shards.read_manifest(tmp_path / "cut")
            assert cut["totals"] == whole["totals"] and cut["shards"] == whole["shards"]
            # A complete run is left alone.
            again = shards.tokenize_files([path], tmp_path / "cut", workers=1, **common)
            assert again.resumed_from == again.shards
        finally:
            shards.CHUNK_BYTES = chunk

    def test_ctrl_c_while_a_shard_is_written_waits_for_it_and_records_it(self, tmp_path, gpt2, monkeypatch,
                                                                        ctrl_c_interrupts):
        # The first shard's writing is held until the run, interrupted while waiting for it,
        # waits for it once more on its way out; the shard is then whole and in the manifest.
        main = threading.main_thread().ident
        writing, release, stop = threading.Event(), threading.Event(), threading.Event()
        write_temporary = shards._write_temporary

        def held_write(path, parts):
            if not writing.is_set():
                writing.set()
                assert release.wait(60)
            return write_temporary(path, parts)

        def main_waits_in_settle(called_from: str | None = None) -> bool:
            innermost = frame = sys._current_frames()[main]
            while frame is not None and frame.f_code.co_name != "settle":
                frame = frame.f_back
            waiting = frame is not None and (innermost is frame or innermost.f_code.co_filename == threading.__file__)
            return waiting and called_from in (None, frame.f_back.f_code.co_name)

        def interrupt_then_release():
            writing.wait(60)
            while not main_waits_in_settle() and not stop.is_set():
                time.sleep(0.001)
            signal.pthread_kill(main, signal.SIGINT)
            while not main_waits_in_settle(called_from="run_units") and not stop.is_set():
                time.sleep(0.001)
            release.set()

        monkeypatch.setattr(shards, "_write_temporary", held_write)
        helper = threading.Thread(target=interrupt_then_release, daemon=True)
        helper.start()
        texts = [f"document {i} " + "word " * 50 for i in range(40)]
        try:
            with pytest.raises(KeyboardInterrupt):
                shards.write_shards(texts, tmp_path / "o", model=gpt2, shard_tokens=500)
        finally:
            stop.set()
            release.set()
            helper.join(60)
        manifest = shards.read_manifest(tmp_path / "o")
        assert not manifest["complete"] and [s["name"] for s in manifest["shards"]] == ["shard_000000.npy"]
        shard = manifest["shards"][0]
        assert hashlib.sha256((tmp_path / "o" / shard["name"]).read_bytes()).hexdigest() == shard["sha256"]
        assert not [p.name for p in (tmp_path / "o").iterdir() if ".tmp-" in p.name]

    def test_resume_counts_skipped_records_once(self, tmp_path, gpt2):
        lines = []
        for i in range(400):
            lines.append(json.dumps({"text": f"record {i} " * 5}) if i % 7 else "{broken")
        path = tmp_path / "in.jsonl"
        path.write_text("\n".join(lines) + "\n")
        shards.CHUNK_BYTES, chunk = 2048, shards.CHUNK_BYTES
        try:
            common = dict(model=gpt2, shard_tokens=500, on_error="skip")
            whole = shards.tokenize_files([path], tmp_path / "whole", workers=1, **common)
            with pytest.raises(Crash):
                shards.tokenize_files([path], tmp_path / "cut", engine=CrashingEngine(5), **common)
            cut = shards.tokenize_files([path], tmp_path / "cut", workers=1, **common)
        finally:
            shards.CHUNK_BYTES = chunk
        assert whole.skipped == cut.skipped == {"invalid_json": 58}
        assert folder_bytes(tmp_path / "cut") == folder_bytes(tmp_path / "whole")


    def test_documents_encoded_elsewhere_make_the_same_shards_and_resume(self, tmp_path, gpt2):
        texts = [f"text {i} " * (i % 11) for i in range(700)]
        settings = shards.ShardSettings.for_model(gpt2, shard_tokens=300)
        shards.write_shards(texts, tmp_path / "direct", model=gpt2, shard_tokens=300, run_name="c")

        def batches(fail_after: int | None = None):
            for k, i in enumerate(range(0, len(texts), 64)):
                if k == fail_after:
                    raise Crash()
                yield shards.encode_for_shards(gpt2, settings, texts[i : i + 64])

        with pytest.raises(Crash):
            shards.write_encoded_shards(batches(5), tmp_path / "elsewhere", source=gpt2, settings=settings, run_name="c")
        kept = len(shards.read_manifest(tmp_path / "elsewhere")["shards"])
        summary = shards.write_encoded_shards(batches(), tmp_path / "elsewhere", source=gpt2, settings=settings, run_name="c")
        assert 0 < kept == summary.resumed_from
        assert folder_bytes(tmp_path / "elsewhere") == folder_bytes(tmp_path / "direct")


BAD_INPUTS = [
    # name, content, error naming the file and line, skipped reason, good documents in the file
    ("bad.jsonl", b'{"text": "ok"}\n{"text": "ok"}\n{"text": nope}\n{"text": "ok"}\n', r"bad\.jsonl:3: not JSON", "invalid_json", 3),
    ("field.jsonl", b'{"text": "ok"}\n{"body": "ok"}\n', r"field\.jsonl:2: field 'text' is missing", "missing_field", 1),
    ("list.jsonl", b'{"text": "ok"}\n[1, 2]\n', r"list\.jsonl:2: no field 'text'", "missing_field", 1),
    ("num.jsonl", b'{"text": 5}\n', r"num\.jsonl:1: field 'text' is not a string", "missing_field", 0),
    ("latin1.jsonl", b'{"text": "ok"}\n{"text": "caf\xe9"}\n', r"latin1\.jsonl:2: not valid UTF-8", "not_utf8", 1),
    ("surrogate.jsonl", b'{"text": "ok"}\n{"text": "\\ud800"}\n', r"surrogate\.jsonl:2: .*unpaired surrogate", "not_utf8", 1),
    ("latin1.txt", b"fine\nstill fine\ncaf\xe9\n", r"latin1\.txt:3: not valid UTF-8", "not_utf8", 0),
    ("empty.txt", b"", r"empty\.txt: empty file", "empty_file", 0),
    ("empty.jsonl.gz", gzip.compress(b""), r"empty\.jsonl\.gz: empty file", "empty_file", 0),
]


class TestBadInput:
    @pytest.mark.parametrize("name, content, error, reason, good_docs", BAD_INPUTS, ids=[b[0] for b in BAD_INPUTS])
    def test_error_names_file_and_line_or_the_record_is_skipped(self, tmp_path, gpt2, name, content, error, reason, good_docs):
        good = write_jsonl(tmp_path / "a_good.jsonl", [f"first file {i}" for i in range(50)])
        bad = tmp_path / name
        bad.write_bytes(content)
        inputs = [good, bad]
        with pytest.raises(shards.CorpusError, match=error):
            shards.tokenize_files(inputs, tmp_path / "fail", model=gpt2, shard_tokens=40, workers=1)
        # Nothing written before the failure is lost: the finished shards are recorded and whole.
        manifest = shards.read_manifest(tmp_path / "fail")
        assert not manifest["complete"] and manifest["shards"]
        for shard in manifest["shards"]:
            assert hashlib.sha256((tmp_path / "fail" / shard["name"]).read_bytes()).hexdigest() == shard["sha256"]
        assert not list((tmp_path / "fail").glob(".*tmp*"))

        summary = shards.tokenize_files(inputs, tmp_path / "skip", model=gpt2, shard_tokens=40, workers=1, on_error="skip")
        assert summary.skipped == {reason: 1}
        assert summary.documents == 50 + good_docs

    def test_an_error_in_a_worker_process_names_file_and_line(self, tmp_path, gpt2):
        path = tmp_path / "in.jsonl"
        path.write_bytes(b'{"text": "a"}\n' * 20000 + b"{oops\n")
        shards.CHUNK_BYTES, chunk = 4096, shards.CHUNK_BYTES  # the bad line far from a unit's start
        try:
            with pytest.raises(shards.CorpusError, match=r"in\.jsonl:20001: not JSON") as caught:
                shards.tokenize_files([path], tmp_path / "o", model=gpt2, workers=3)
        finally:
            shards.CHUNK_BYTES = chunk
        assert (caught.value.path, caught.value.line) == (str(path), 20001)

    def test_parquet_missing_column_and_null_rows(self, tmp_path, gpt2):
        pq = pytest.importorskip("pyarrow.parquet")
        import pyarrow

        pq.write_table(pyarrow.table({"body": ["a"]}), tmp_path / "nocol.parquet")
        with pytest.raises(shards.CorpusError, match=r"nocol\.parquet: no column 'text'"):
            shards.tokenize_files([tmp_path / "nocol.parquet"], tmp_path / "o1", model=gpt2, workers=1)
        pq.write_table(pyarrow.table({"text": ["a", None, "b"]}), tmp_path / "null.parquet")
        with pytest.raises(shards.CorpusError, match=r"null\.parquet: row 2: 'text' is missing"):
            shards.tokenize_files([tmp_path / "null.parquet"], tmp_path / "o2", model=gpt2, workers=1)
        summary = shards.tokenize_files([tmp_path / "null.parquet"], tmp_path / "o3", model=gpt2, workers=1, on_error="skip")
        assert (summary.documents, summary.skipped) == (2, {"missing_field": 1})


class TestOutputFolder:
    def test_a_folder_holding_another_run_or_other_files_is_refused(self, tmp_path, gpt2):
        out = tmp_path / "o"
        shards.write_shards(["a", "b"], out, model=gpt2, shard_tokens=10)
        before = folder_bytes(out)
        for change in (dict(shard_tokens=11), dict(eot=0), dict(file_format="bin"), dict(run_name="other")):
            with pytest.raises(shards.OutputFolderError, match="holds a different run"):
                shards.write_shards(["a", "b"], out, model=gpt2, **{"shard_tokens": 10, **change})
        assert folder_bytes(out) == before
        (tmp_path / "mine").mkdir()
        (tmp_path / "mine" / "notes.txt").write_text("keep me")
        with pytest.raises(shards.OutputFolderError, match="not empty and holds no velkorin run"):
            shards.write_shards(["a"], tmp_path / "mine", model=gpt2)
        assert (tmp_path / "mine" / "notes.txt").read_text() == "keep me"

    def test_overwrite_replaces_a_different_run(self, tmp_path, gpt2):
        out = tmp_path / "o"
        shards.write_shards(["a " * 50] * 4, out, model=gpt2, shard_tokens=60)
        shards.write_shards(["b"], out, model=gpt2, shard_tokens=60, run_name="new", overwrite=True)
        assert sorted(p.name for p in out.iterdir()) == ["manifest.json", "shard_000000.idx.npy", "shard_000000.npy"]


class TestModels:
    def test_names_folders_and_paths(self, tmp_path):
        from velkorin import _tiktoken

        json_path = Path(_tiktoken.get_cached_tokenizer_path("r50k_base"))
        folder = tmp_path / "model"
        folder.mkdir()
        (folder / "tokenizer.json").write_bytes(json_path.read_bytes())
        (folder / "tokenizer_config.json").write_text(json.dumps({"eos_token": {"content": "<|endoftext|>"}}))
        for name, kind in [("gpt2", "tiktoken"), (str(json_path), "file"), (str(folder), "file")]:
            source = shards.resolve_model(name)
            assert (source.kind, source.sha256) == (kind, shards.resolve_model("r50k_base").sha256)
            assert source.default_eot() == (50256, "<|endoftext|>")
        with pytest.raises(ValueError, match="no model 'no-such-model'"):
            shards.resolve_model("no-such-model")

    def test_a_hub_repo_id_goes_through_hf_hub_download(self, tmp_path, monkeypatch):
        hub = pytest.importorskip("huggingface_hub")
        from velkorin import _tiktoken

        calls = []

        def fake_download(repo_id, filename, revision=None):
            calls.append((repo_id, filename, revision))
            if filename != "tokenizer.json":
                raise FileNotFoundError(filename)
            return _tiktoken.get_cached_tokenizer_path("r50k_base")

        monkeypatch.setattr(hub, "hf_hub_download", fake_download)
        source = shards.resolve_model("openai-community/gpt2")
        assert source.kind == "hub" and calls[0] == ("openai-community/gpt2", "tokenizer.json", None)

    def test_the_pickled_model_carries_its_file(self, tmp_path):
        from velkorin import _tiktoken

        path = tmp_path / "only-here.json"
        path.write_bytes(Path(_tiktoken.get_cached_tokenizer_path("r50k_base")).read_bytes())
        blob = pickle.dumps(shards.resolve_model(str(path)))
        path.unlink()
        code = ("import pickle, sys; s = pickle.loads(sys.stdin.buffer.read()); "
                "print(s.load().encode_ordinary('hello world'))")
        env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
        out = subprocess.run([sys.executable, "-c", code], input=blob, capture_output=True, env=env, check=True)
        assert out.stdout.decode().strip() == "[31373, 995]"


@pytest.mark.parametrize("engine", ["processes", "dask"])
def test_ctrl_c_inside_a_call_into_the_pool_comes_once_the_call_is_done(gpt2, engine, request, monkeypatch,
                                                                         ctrl_c_interrupts):
    # Raised inside the pool's or the client's own code, the interrupt could leave a lock of
    # theirs held and the shutdown waiting for it forever; it must come when the call returns.
    if engine == "dask":
        from velkorin.dask_shards import DaskEngine

        run = DaskEngine(request.getfixturevalue("dask_cluster")[1])
    else:
        run = shards.ProcessEngine(1)
    run.start(gpt2, shards.ShardSettings.for_model(gpt2))
    pool = run.client if engine == "dask" else run.pool
    sent = []

    def submit_interrupted(*args, **kwargs):
        signal.raise_signal(signal.SIGINT)  # Ctrl-C now, in the middle of the call
        sent.append(original(*args, **kwargs))
        return sent[-1]

    original = pool.submit
    monkeypatch.setattr(pool, "submit", submit_interrupted)
    unit = next(shards.text_units(["hello world"], "texts", shards.Position()))
    with pytest.raises(KeyboardInterrupt):
        run.submit(unit)
    assert len(sent) == 1
    monkeypatch.undo()
    assert run.result(run.submit(unit)).lengths.tolist() == [3]  # "hello world" and the end of text
    run.stop()


class TestDask:
    def test_bags_dataframes_and_the_engine_equal_the_single_process_run(self, tmp_path, gpt2, dask_cluster):
        import dask.bag as db
        import dask.dataframe as dd
        import pandas as pd

        from velkorin.dask_shards import DaskEngine, write_shards_from_dask

        cluster, client = dask_cluster
        texts = [t for t in corpus_texts(100_000) if t.strip()]
        reference = shards.write_shards(texts, tmp_path / "ref", model=gpt2, shard_tokens=10_000)
        expected = folder_bytes(tmp_path / "ref")
        bag = db.from_sequence(texts, npartitions=7)
        write_shards_from_dask(bag, tmp_path / "bag", model=gpt2, shard_tokens=10_000, client=client)
        assert folder_bytes(tmp_path / "bag") == expected
        frame = dd.from_pandas(pd.DataFrame({"text": texts, "n": range(len(texts))}), npartitions=5)
        write_shards_from_dask(frame, tmp_path / "frame", model=gpt2, shard_tokens=10_000, client=client)
        assert folder_bytes(tmp_path / "frame") == expected

        # The engine behind `--engine dask`, on a model file that only the client has.
        from velkorin import _tiktoken

        private = tmp_path / "client-only" / "tokenizer.json"
        private.parent.mkdir()
        private.write_bytes(Path(_tiktoken.get_cached_tokenizer_path("r50k_base")).read_bytes())
        jsonl = write_jsonl(tmp_path / "c.jsonl", texts)
        model = shards.resolve_model(str(private.parent))
        private.unlink()
        summary = shards.tokenize_files([jsonl], tmp_path / "engine", model=model, shard_tokens=10_000,
                                        engine=DaskEngine(cluster.scheduler_address))
        assert folder_bytes(tmp_path / "engine") == expected and summary.tokens == reference.tokens

        from velkorin import cli

        argv = ["tokenize", str(jsonl), "-o", str(tmp_path / "command"), "--shard-size", "10k", "-q",
                "--engine", "dask", "--scheduler", cluster.scheduler_address]
        assert cli.main(argv) == 0
        assert folder_bytes(tmp_path / "command") == expected

    def test_bad_records_on_workers_name_the_partition(self, tmp_path, gpt2, dask_cluster):
        import dask.bag as db

        from velkorin.dask_shards import write_shards_from_dask

        _, client = dask_cluster
        bag = db.from_sequence(["a", "b", None, "c"], npartitions=2)
        with pytest.raises(shards.CorpusError, match="partition 1: row 1"):
            write_shards_from_dask(bag, tmp_path / "o", model=gpt2, client=client)
        summary = write_shards_from_dask(bag, tmp_path / "o2", model=gpt2, client=client, on_error="skip")
        assert (summary.documents, summary.skipped) == (3, {"missing_field": 1})
