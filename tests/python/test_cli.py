"""The `velkorin` command: encode/decode round trips against tiktoken, counts, the terminal and
HTML views (the page checked in headless Chromium), and `tokenize` as a user runs it: errors,
a full disk, resuming."""

from __future__ import annotations

import base64
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

from conftest import SHARED, SHARED_TOKENIZERS
from test_shards import folder_bytes, tiktoken_gpt2, write_jsonl
from velkorin import cli, shards

CORPUS = SHARED / "corpus"
ENV = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}

# Texts that a round trip or a page can get wrong: CJK, combining marks, emoji with
# modifiers, tabs, runs of spaces, blank lines, characters HTML must escape.
TRICKY = "Hello  world,\theads & <tails> \"quoted\"\n\n世界は広い e\u0301 🙂👍🏽 x=a<b&&c>d\n   indented\nend"


def corpus_files() -> list[Path]:
    if not CORPUS.is_dir():
        return []
    return [CORPUS / "english" / "brown.txt", CORPUS / "code" / "cpp_sample.h",
            *sorted((CORPUS / "udhr").glob("*.txt"))[::60], *sorted((CORPUS / "cjk").glob("*.txt"))[:3]]


def run(capsysbinary, *argv: str) -> tuple[int, bytes, str]:
    code = cli.main(list(argv))
    out, err = capsysbinary.readouterr()
    return code, out, err.decode()


@pytest.fixture
def tricky_file(tmp_path) -> Path:
    path = tmp_path / "tricky.txt"
    path.write_text(TRICKY, encoding="utf-8")
    return path


class TestEncodeDecode:
    def test_round_trip_with_tiktoken_ids(self, tmp_path, capsysbinary, tricky_file):
        enc = tiktoken_gpt2()
        for path in [tricky_file, *corpus_files()]:
            data = path.read_bytes()
            code, ids_text, _ = run(capsysbinary, "encode", str(path))
            assert code == 0
            ids = [int(i) for i in ids_text.split()]
            assert ids == enc.encode_ordinary(data.decode("utf-8")), path.name
            (tmp_path / "ids.txt").write_bytes(ids_text)
            code, back, _ = run(capsysbinary, "decode", str(tmp_path / "ids.txt"))
            assert back == data, path.name

            code, raw, _ = run(capsysbinary, "encode", "--raw", str(path))
            assert np.frombuffer(raw, np.uint32).tolist() == ids
            (tmp_path / "ids.bin").write_bytes(raw)
            assert run(capsysbinary, "decode", "--raw", str(tmp_path / "ids.bin"))[1] == data

    def test_lines_encode_and_decode_one_text_per_line(self, tmp_path, capsysbinary):
        path = tmp_path / "lines.txt"
        path.write_text("first line\nsecond  one\n\n世界\n", encoding="utf-8")
        code, out, _ = run(capsysbinary, "encode", "--lines", str(path))
        enc = tiktoken_gpt2()
        assert out.decode().splitlines() == [" ".join(map(str, enc.encode_ordinary(t))) for t in ["first line", "second  one", "", "世界"]]
        (tmp_path / "ids.txt").write_bytes(out)
        assert run(capsysbinary, "decode", "--lines", str(tmp_path / "ids.txt"))[1] == path.read_bytes()

    def test_stdin_and_python_dash_m(self, tricky_file):
        encoded = subprocess.run([sys.executable, "-m", "velkorin", "encode"], input=tricky_file.read_bytes(),
                                 capture_output=True, env=ENV, check=True).stdout
        decoded = subprocess.run([sys.executable, "-m", "velkorin", "decode"], input=encoded,
                                 capture_output=True, env=ENV, check=True).stdout
        assert decoded == tricky_file.read_bytes()

    @pytest.mark.parametrize(
        "argv, content, message",
        [
            (["decode"], b"1 2 x\n", r"ids\.txt:1: not a list of token ids"),
            (["decode"], b"1\n2\n-5\n", r"ids\.txt:3: token id -5 is out of range"),
            (["decode", "--raw"], b"\0\0\0", r"3 bytes is not a whole number"),
            (["encode"], b"ok\n\xff\n", r"ids\.txt:2: not valid UTF-8"),
            (["encode", "--model", "no-such-model"], b"x", r"no model 'no-such-model'"),
        ],
    )
    def test_bad_input_is_one_line_naming_the_place(self, tmp_path, capsysbinary, argv, content, message):
        path = tmp_path / "ids.txt"
        path.write_bytes(content)
        code, out, err = run(capsysbinary, *argv, str(path))
        assert code == 1 and re.search(message, err) and "Traceback" not in err


class TestCount:
    def test_counts_per_file_and_total(self, tmp_path, capsysbinary, tricky_file):
        enc = tiktoken_gpt2()
        jsonl = write_jsonl(tmp_path / "docs.jsonl", ["one two", TRICKY, "three"])
        code, out, _ = run(capsysbinary, "count", "--json", str(tricky_file), str(jsonl))
        report = json.loads(out)
        expected = [len(enc.encode_ordinary(TRICKY)), sum(len(enc.encode_ordinary(t)) for t in ["one two", TRICKY, "three"])]
        assert [f["tokens"] for f in report["files"]] == expected
        assert [f["documents"] for f in report["files"]] == [1, 3]
        assert report["total"]["tokens"] == sum(expected)
        code, table, _ = run(capsysbinary, "count", str(tricky_file), str(jsonl))
        assert code == 0 and re.search(rf"total\s+{sum(expected)}\s+4\s", table.decode())


def strip_ansi(text: str) -> str:
    return re.sub(r"\x1b\[[0-9;]*m", "", text)


class TestShow:
    def test_terminal_colours_every_token_and_reads_back(self, capsysbinary):
        enc = tiktoken_gpt2()
        code, out, _ = run(capsysbinary, "show", "--colour", "always", TRICKY)
        shown = out.decode()
        assert strip_ansi(shown) == TRICKY + "\n"
        # One colour switch per piece of a token on each line it covers.
        assert shown.count("\x1b[48;5;") >= len(cli.token_segments(cli._load(None)[1], TRICKY)) - TRICKY.count("\n")
        code, out, _ = run(capsysbinary, "show", "--colour", "never", "--ids", "Hello world")
        assert out.decode() == f"Hello[{enc.encode_ordinary('Hello')[0]}]| world[995]\n"

    @pytest.mark.parametrize("model", ["r50k_base", "llama2.json", "qwen3.json"])
    def test_segments_join_back_into_the_text_and_hold_every_id(self, model):
        path = SHARED_TOKENIZERS / model
        if model.endswith(".json") and not path.is_file():
            pytest.skip("../shared/tokenizers (the real model files) is absent")
        _, tok = cli._load(str(path) if model.endswith(".json") else model)
        segments = cli.token_segments(tok, TRICKY)
        assert [i for _, ids in segments for i in ids] == tok.encode_ordinary(TRICKY)
        joined = "".join(piece for piece, _ in segments)
        assert joined == TRICKY or joined == tok.decode(tok.encode_ordinary(TRICKY)) or joined.lstrip(" ") == TRICKY

    @pytest.mark.skipif(shutil.which("chromium") is None, reason="headless Chromium (Debian package chromium) is absent")
    def test_html_page_renders_every_token_and_its_text_reads_back(self, tmp_path, capsysbinary, tricky_file):
        # Byte-level models side by side: their pieces are exactly the input's characters.
        models = ["r50k_base"] + [str(SHARED_TOKENIZERS / n) for n in ("gpt4o.json", "deepseek_v3.json")
                                  if (SHARED_TOKENIZERS / n).is_file()]
        page = tmp_path / "page.html"
        argv = ["show", "--file", str(tricky_file), "--html", str(page)]
        for m in models:
            argv += ["-m", m]
        assert run(capsysbinary, *argv)[0] == 0
        html = page.read_text(encoding="utf-8")
        assert "<script src" not in html and "<link" not in html and "http" not in html  # self-contained
        # The check runs inside the page, after layout, and leaves its findings in the DOM.
        probe = """<script>
        const found = [...document.querySelectorAll('section.model')].map(s => ({
          spans: s.querySelectorAll('.t').length,
          drawn: [...s.querySelectorAll('.t')].filter(t => t.getClientRects().length > 0).length,
          text: s.querySelector('pre').innerText}));
        const out = document.createElement('div'); out.id = 'probe';
        out.textContent = btoa(unescape(encodeURIComponent(JSON.stringify(found))));
        document.body.appendChild(out);
        </script>"""
        (tmp_path / "probe.html").write_text(html.replace("</body>", probe + "</body>"), encoding="utf-8")
        dom = subprocess.run(["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--dump-dom",
                              (tmp_path / "probe.html").as_uri()], capture_output=True, timeout=600).stdout.decode()
        found = json.loads(base64.b64decode(re.search(r'<div id="probe">([^<]*)</div>', dom).group(1)))
        assert len(found) == len(models)
        for model, section in zip(models, found):
            _, tok = cli._load(model)
            assert section["spans"] == section["drawn"] == len(cli.token_segments(tok, TRICKY)), model
            assert section["text"] == TRICKY, model


def tokenize(*argv: str, timeout: float = 600, **kwargs) -> subprocess.CompletedProcess:
    """The command run as a user runs it; a run that hangs fails after `timeout` seconds."""
    return subprocess.run([sys.executable, "-m", "velkorin", "tokenize", *argv], capture_output=True, env=ENV,
                          text=True, timeout=timeout, **kwargs)


class TestTokenize:
    def test_shards_manifest_and_summary(self, tmp_path, capsysbinary):
        texts = [f"document number {i} " * (1 + i % 13) for i in range(500)]
        jsonl = write_jsonl(tmp_path / "c.jsonl", texts, field="body")
        code, _, err = run(capsysbinary, "tokenize", str(jsonl), "-o", str(tmp_path / "out"), "--field", "body",
                           "--shard-size", "2k", "--format", "bin", "-j", "2")
        assert code == 0 and re.search(r"out: \d+ shards \(\d+ written\), 500 documents, [\d,]+ tokens as uint16", err)
        manifest = shards.read_manifest(tmp_path / "out")
        assert manifest["command"][:3] == ["velkorin", "tokenize", str(jsonl)]
        assert manifest["file_format"] == "bin" and all(s["tokens"] <= 2000 for s in manifest["shards"])
        enc = tiktoken_gpt2()
        ids = np.concatenate([np.fromfile(tmp_path / "out" / s["name"], "<u2") for s in manifest["shards"]])
        assert ids.tolist() == [i for t in texts for i in enc.encode_ordinary(t) + [50256]]
        code, _, err = run(capsysbinary, "tokenize", str(jsonl), "-o", str(tmp_path / "out"), "--field", "body",
                           "--shard-size", "2k", "--format", "bin", "-q")
        assert code == 0 and err == ""

    def test_errors_skips_and_a_different_run(self, tmp_path):
        bad = tmp_path / "bad.jsonl"
        bad.write_text('{"text": "fine"}\n{"text": "fine"}\nnot json\n{"txt": "x"}\n')
        out = tmp_path / "out"
        failed = tokenize(str(bad), "-o", str(out), "-q", "-j", "1")
        assert failed.returncode == 1 and "Traceback" not in failed.stderr
        assert re.match(r"velkorin tokenize: error: .*bad\.jsonl:3: not JSON", failed.stderr)
        skipped = tokenize(str(bad), "-o", str(tmp_path / "out2"), "--skip-bad", "-j", "1")
        assert skipped.returncode == 0 and "skipped: 1 invalid json, 1 missing field" in skipped.stderr
        other = tokenize(str(bad), "-o", str(tmp_path / "out2"), "--skip-bad", "-j", "1", "--shard-size", "5")
        assert other.returncode == 1 and "holds a different run" in other.stderr and "settings" in other.stderr
        again = tokenize(str(bad), "-o", str(tmp_path / "out2"), "--skip-bad", "-j", "1", "--shard-size", "5", "--overwrite")
        assert again.returncode == 0

    def test_a_full_disk_keeps_the_finished_shards_and_a_rerun_completes_the_same_bytes(self, tmp_path):
        resource = pytest.importorskip("resource")
        # Small documents make small shards; the last document alone makes a shard larger
        # than the file-size limit, as a disk that fills up would refuse it.
        texts = [f"short document {i}" for i in range(400)] + [" word" * 40_000]
        jsonl = write_jsonl(tmp_path / "c.jsonl", texts)
        argv = [str(jsonl), "--shard-size", "500", "-j", "1"]
        limit = 64 << 10

        def limited():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        full = tokenize(*argv, "-o", str(tmp_path / "out"), preexec_fn=limited)
        assert full.returncode == 1, full.stderr
        assert "File too large" in full.stderr and "finished shards kept" in full.stderr
        assert "run the same command again to resume" in full.stderr
        manifest = shards.read_manifest(tmp_path / "out")
        assert not manifest["complete"] and len(manifest["shards"]) == 4
        for s in manifest["shards"]:
            assert hashlib.sha256((tmp_path / "out" / s["name"]).read_bytes()).hexdigest() == s["sha256"]
        listed = {n for s in manifest["shards"] for n in (s["name"], s["index"])} | {"manifest.json"}
        assert {p.name for p in (tmp_path / "out").iterdir()} == listed  # no half-written file

        resumed = tokenize(*argv, "-o", str(tmp_path / "out"))
        assert resumed.returncode == 0, resumed.stderr
        assert f"{len(manifest['shards'])} kept from before" in resumed.stderr
        clean = tokenize(*argv, "-o", str(tmp_path / "clean"))
        assert clean.returncode == 0
        assert folder_bytes(tmp_path / "out") == folder_bytes(tmp_path / "clean")

    @pytest.mark.parametrize("engine", ["processes", "dask"])
    def test_ctrl_c_stops_the_workers_keeps_the_finished_shards_and_resumes(self, tmp_path, engine, request,
                                                                            ctrl_c_interrupts):
        import signal
        import threading
        import time

        lines = [json.dumps({"text": f"document {i}: " + "an ordinary sentence, " * 40}) + "\n" for i in range(4000)]
        # The corpus comes through a named pipe, so the run is surely in the middle of it when
        # Ctrl-C comes: it waits for the rest of the input.
        fifo = tmp_path / "c.jsonl"
        os.mkfifo(fifo)
        if engine == "dask":  # the cluster runs in this process's group, out of the Ctrl-C's reach
            cluster, _ = request.getfixturevalue("dask_cluster")
            workers = ["--engine", "dask", "--scheduler", cluster.scheduler_address]
        else:
            workers = ["-j", "2"]
        argv = [sys.executable, "-m", "velkorin", "tokenize", str(fifo), "-o", str(tmp_path / "out"),
                "--shard-size", "50k", "-q", *workers]
        run = subprocess.Popen(argv, env=ENV, stderr=subprocess.PIPE, text=True, start_new_session=True)
        release = threading.Event()

        def feed_half():
            try:
                with open(fifo, "w") as pipe:
                    pipe.writelines(lines[:2000])
                    pipe.flush()
                    release.wait(120)
            except BrokenPipeError:  # the run stopped before reading it all
                pass

        feeder = threading.Thread(target=feed_half, daemon=True)
        feeder.start()
        deadline = time.monotonic() + 300
        while not (tmp_path / "out" / "manifest.json").is_file() or not shards.read_manifest(tmp_path / "out")["shards"]:
            assert time.monotonic() < deadline and run.poll() is None, run.stderr.read() if run.poll() else ""
            time.sleep(0.01)
        os.killpg(run.pid, signal.SIGINT)  # as a terminal's Ctrl-C does: to every process
        _, err = run.communicate(timeout=300)
        release.set()
        feeder.join(10)
        assert run.returncode == 130 and re.search(r"interrupted\n\(\d+ finished shards? kept", err), err
        kept = shards.read_manifest(tmp_path / "out")
        assert not kept["complete"] and kept["shards"]
        assert not [p for p in (tmp_path / "out").iterdir() if ".tmp-" in p.name]

        resumed = subprocess.Popen(argv, env=ENV, stderr=subprocess.PIPE, text=True)
        feeder = threading.Thread(target=lambda: fifo.write_text("".join(lines)), daemon=True)
        feeder.start()
        _, err = resumed.communicate(timeout=300)
        feeder.join(60)  # a run that failed before opening the pipe leaves the feeder blocked
        assert resumed.returncode == 0, err
        done = shards.read_manifest(tmp_path / "out")
        assert done["complete"] and done["totals"]["documents"] == len(lines)
        assert done["shards"][: len(kept["shards"])] == kept["shards"]
        plain = tmp_path / "plain.jsonl"
        plain.write_text("".join(lines))
        assert tokenize(str(plain), "-o", str(tmp_path / "clean"), "--shard-size", "50k", "-q", "-j", "2").returncode == 0
        assert folder_bytes(tmp_path / "out") == folder_bytes(tmp_path / "clean")

    @pytest.mark.parametrize("again_in_the_hook", [False, True], ids=["once", "again-while-handled"])
    def test_an_interrupt_dropped_by_a_finalizer_still_stops_a_run_waiting_on_a_pipe(self, again_in_the_hook,
                                                                                     ctrl_c_interrupts):
        # Ctrl-C can land while the main thread runs a weakref callback or a __del__, where
        # Python prints the KeyboardInterrupt and drops it; the run must stop all the same,
        # also when the interrupt comes (once more, or delivered again) while the dropped one
        # is handled, where Python would drop it too.
        program = textwrap.dedent("""
            import os, signal, sys, threading
            from velkorin import cli

            class Finalized:
                def __del__(self):
                    raise KeyboardInterrupt

            class CtrlCWhileHandled(threading.Timer):
                pending = sys.argv[1] == "True"

                def __init__(self, *args, **kwargs):
                    if CtrlCWhileHandled.pending:
                        CtrlCWhileHandled.pending = False
                        signal.raise_signal(signal.SIGINT)
                    super().__init__(*args, **kwargs)

            threading.Timer = CtrlCWhileHandled
            waiting, _ = os.pipe()
            try:
                with cli._InterruptsNotLost():
                    Finalized()
                    os.read(waiting, 1)
            except KeyboardInterrupt:
                print("stopped")
        """)
        done = subprocess.run([sys.executable, "-c", program, str(again_in_the_hook)], env=ENV, capture_output=True,
                              text=True, timeout=120)
        assert done.stdout == "stopped\n" and "Exception ignored" not in done.stderr, done.stderr

    def test_progress_bar_shows_bytes_and_tokens_per_second(self, tmp_path):
        pytest.importorskip("tqdm")
        path = tmp_path / "c.txt"
        path.write_text("some text\n" * 1000)
        done = tokenize(str(path), "-o", str(tmp_path / "out"), "-j", "1")
        assert done.returncode == 0 and re.search(r"tokenize: 100%.*B/s.*M tokens/s", done.stderr)


def test_help_describes_every_command(capsys):
    for argv in ([], ["encode"], ["decode"], ["count"], ["show"], ["tokenize"]):
        with pytest.raises(SystemExit) as done:
            cli.main([*argv, "--help"])
        assert done.value.code == 0
        out = capsys.readouterr().out
        assert "tiktoken encoding name" in out
        if argv:
            assert "--model" in out
        else:
            assert all(c in out for c in ("encode", "decode", "count", "show", "tokenize"))


def test_type_stubs_match_the_native_module(tmp_path):
    pytest.importorskip("mypy", reason="mypy (in the test extra) checks the stubs against the module")
    import velkorin

    done = subprocess.run([sys.executable, "-m", "mypy.stubtest", "velkorin._core"], capture_output=True, text=True,
                          env={**ENV, "MYPY_CACHE_DIR": str(tmp_path / "cache")}, cwd=tmp_path, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    assert (Path(velkorin.__file__).parent / "py.typed").is_file()
