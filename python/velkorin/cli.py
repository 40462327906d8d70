"""The `velkorin` command: encode, decode, count, show and tokenize corpora into shards."""

from __future__ import annotations

import argparse
import html
import json
import os
import signal
import sys
import threading
from collections.abc import Iterator, Sequence
from pathlib import Path

from . import Tokenizer, shards

EPILOG_MODELS = (
    "MODEL is a tokenizer.json file, a folder holding one, a tiktoken encoding name (r50k_base, "
    "gpt2, p50k_base, cl100k_base, o200k_base) or a hub repo id (org/name, needs "
    "huggingface_hub). The default is GPT-2 (r50k_base), which ships with the package."
)


class CommandError(Exception):
    """A failure to report in one line, without a traceback."""


def _load(name: str | None) -> tuple[shards.ModelSource, Tokenizer]:
    try:
        source = shards.resolve_model(name)
        return source, source.load()
    except (ValueError, OSError) as e:
        raise CommandError(str(e)) from e


def _inputs(files: Sequence[str]) -> Iterator[tuple[str, bytes]]:
    """(name, bytes) of each named file, or of stdin when none is named."""
    for name in files or ["-"]:
        if name == "-":
            yield "<stdin>", sys.stdin.buffer.read()
        else:
            try:
                yield name, Path(name).read_bytes()
            except OSError as e:
                raise CommandError(f"{name}: {e.strerror}") from e


def _text(name: str, data: bytes) -> str:
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as e:
        line = data.count(b"\n", 0, e.start) + 1
        raise CommandError(f"{name}:{line}: not valid UTF-8 (byte 0x{data[e.start]:02x})") from e


# ---------------------------------------------------------------------------------------------
# encode, decode


def cmd_encode(args) -> int:
    _, tok = _load(args.model)
    out = sys.stdout.buffer
    for name, data in _inputs(args.files):
        text = _text(name, data)
        texts = text.splitlines() if args.lines else [text]
        if args.raw:
            for t in texts:
                out.write(tok.encode_to_bytes(t))
        else:
            out.write("".join(" ".join(map(str, ids)) + "\n" for ids in tok.encode_ordinary_batch(texts)).encode())
    out.flush()
    return 0


def _ids_of_line(name: str, number: int, line: str) -> list[int]:
    try:
        ids = [int(field) for field in line.split()]
    except ValueError as e:
        raise CommandError(f"{name}:{number}: not a list of token ids ({e})") from e
    for i in ids:
        if not 0 <= i <= 0xFFFFFFFF:
            raise CommandError(f"{name}:{number}: token id {i} is out of range")
    return ids


def cmd_decode(args) -> int:
    _, tok = _load(args.model)
    out = sys.stdout.buffer
    for name, data in _inputs(args.files):
        if args.raw:
            if len(data) % 4:
                raise CommandError(f"{name}: {len(data)} bytes is not a whole number of uint32 ids")
            out.write(tok.decode_array(memoryview(data).cast("I")).encode("utf-8"))
            continue
        lines = _text(name, data).splitlines()
        sequences = [_ids_of_line(name, n, line) for n, line in enumerate(lines, 1)]
        if args.lines:
            out.write("".join(text + "\n" for text in tok.decode_batch(sequences)).encode("utf-8"))
        else:
            out.write(tok.decode([i for ids in sequences for i in ids]).encode("utf-8"))
    out.flush()
    return 0


# ---------------------------------------------------------------------------------------------
# count


def cmd_count(args) -> int:
    source, tok = _load(args.model)
    rows = []
    try:
        files = shards.expand_inputs(args.files or ["-"])
        for index, path in enumerate(files):
            documents = tokens = text_bytes = 0
            skipped = 0
            units = shards.read_units([path], input_format_name=args.input_format, text_docs=args.text_docs,
                                      field=args.field, on_error="skip" if args.skip_bad else "fail")
            for unit in units:
                found = shards.records_of(unit)
                documents += len(found.texts)
                tokens += sum(tok.count_tokens_batch(found.texts))
                text_bytes += sum(len(t.encode("utf-8")) for t in found.texts)
                skipped += len(found.skips)
            rows.append({"file": "<stdin>" if path == "-" else path, "documents": documents, "tokens": tokens,
                         "bytes": text_bytes, "skipped": skipped})
    except shards.CorpusError as e:
        raise CommandError(str(e)) from e
    total = {"file": "total", **{k: sum(r[k] for r in rows) for k in ("documents", "tokens", "bytes", "skipped")}}
    if args.json:
        print(json.dumps({"model": source.describe(), "files": rows, "total": total}, indent=1))
        return 0
    shown = rows + ([total] if len(rows) > 1 else [])
    width = max(len(r["file"]) for r in shown)
    print(f"{'file':<{width}}  {'tokens':>12}  {'documents':>9}  {'bytes':>13}  {'bytes/token':>11}")
    for r in shown:
        ratio = f"{r['bytes'] / r['tokens']:.3f}" if r["tokens"] else "-"
        print(f"{r['file']:<{width}}  {r['tokens']:>12,}  {r['documents']:>9,}  {r['bytes']:>13,}  {ratio:>11}")
    if total["skipped"]:
        print(f"skipped {total['skipped']:,} bad records", file=sys.stderr)
    return 0


# ---------------------------------------------------------------------------------------------
# show


def token_segments(tok: Tokenizer, text: str) -> list[tuple[str, list[int]]]:
    """The text cut where the tokens are cut: (piece, ids) pairs whose pieces join back into
    the text. A token that ends inside a character shares a piece with the next one."""
    try:
        ids, spans = tok.encode_with_offsets(text)
    except (ValueError, AttributeError):
        return _segments_by_decoding(tok, tok.encode_ordinary(text))
    data = text.encode("utf-8")
    segments: list[tuple[str, list[int]]] = []
    group: list[int] = []
    start = 0
    for token, (_, end) in zip(ids, spans):
        group.append(token)
        if end >= len(data) or (data[end] & 0xC0) != 0x80:
            segments.append((data[start:end].decode("utf-8"), group))
            group, start = [], end
    if group:
        segments.append((data[start:].decode("utf-8", "replace"), group))
    pieces = "".join(piece for piece, _ in segments)
    if pieces != text:  # a normalizing model: show what its tokens decode to instead
        return _segments_by_decoding(tok, ids)
    return segments


def _segments_by_decoding(tok: Tokenizer, ids: list[int]) -> list[tuple[str, list[int]]]:
    # Decoding a token alone can drop its leading space (a Strip decoder), so each group is
    # decoded after a fixed first token and that token's own text is cut off again.
    anchor = tok.encode_ordinary("a")[:1]
    anchor_text = tok.decode(anchor)
    segments = []
    group: list[int] = []
    for token in ids:
        group.append(token)
        piece = tok.decode(anchor + group)[len(anchor_text):]
        if not piece.endswith("\ufffd") or len(group) >= 4:
            segments.append((piece, group))
            group = []
    if group:
        segments.append((tok.decode(anchor + group)[len(anchor_text):], group))
    return segments


_TERMINAL_COLOURS = (153, 223, 194, 218, 187)  # light 256-colour backgrounds, dark text


def _terminal(segments: list[tuple[str, list[int]]], show_ids: bool, colour: bool) -> str:
    if not colour:  # without colours, a bar between tokens
        return "|".join(piece + ("".join(f"[{t}]" for t in ids) if show_ids else "") for piece, ids in segments)
    out = []
    for i, (piece, ids) in enumerate(segments):
        start = f"\x1b[48;5;{_TERMINAL_COLOURS[i % len(_TERMINAL_COLOURS)]}m\x1b[38;5;16m"
        # Colour each line of a piece on its own, so a newline does not paint the next line.
        painted = "\n".join(f"{start}{part}\x1b[0m" if part else "" for part in piece.split("\n"))
        if show_ids:
            painted += "\x1b[2m" + "".join(f"{t}" if k == 0 else f",{t}" for k, t in enumerate(ids)) + "\x1b[0m"
        out.append(painted)
    return "".join(out)


_PAGE_STYLE = """
body { font-family: system-ui, sans-serif; margin: 1.5rem; color: #1d1d1f; background: #fafafa; }
h1 { font-size: 1.3rem; margin: 0 0 1rem; }
.models { display: grid; grid-template-columns: repeat(auto-fit, minmax(22rem, 1fr)); gap: 1rem; }
.model { background: #fff; border: 1px solid #ddd; border-radius: 6px; padding: 0.75rem 1rem; min-width: 0; }
.model h2 { font-size: 1rem; margin: 0 0 0.25rem; word-break: break-all; }
.stats { color: #555; font-size: 0.85rem; margin: 0 0 0.5rem; }
.tokens { white-space: pre-wrap; word-wrap: break-word; font-family: ui-monospace, monospace;
          font-size: 0.95rem; line-height: 1.7; margin: 0; }
.t { border-radius: 3px; }
.c0 { background: #cfe4ff; } .c1 { background: #ffe0b3; } .c2 { background: #c9f0d3; }
.c3 { background: #f9d0e6; } .c4 { background: #e5e0ff; }
.t:hover { outline: 2px solid #333; }
body.ids .t::after { content: attr(data-ids); font-size: 0.65em; color: #444; vertical-align: super;
                     margin-left: 1px; }
label { font-size: 0.85rem; }
"""


def html_page(text: str, models: list[tuple[str, list[tuple[str, list[int]]]]], show_ids: bool) -> str:
    """A self-contained page: each model's tokens of `text` in alternating colours, side by side."""
    n_bytes = len(text.encode("utf-8"))
    sections = []
    for name, segments in models:
        n_tokens = sum(len(ids) for _, ids in segments)
        spans = "".join(
            f'<span class="t c{i % 5}" data-ids="{" ".join(map(str, ids))}" '
            f'title="{html.escape(" ".join(map(str, ids)))}">{html.escape(piece, quote=False)}</span>'
            for i, (piece, ids) in enumerate(segments)
        )
        ratio = f"{n_bytes / n_tokens:.2f} bytes per token" if n_tokens else "no tokens"
        sections.append(
            f'<section class="model"><h2>{html.escape(name)}</h2>'
            f'<p class="stats">{n_tokens:,} tokens &middot; {ratio}</p>'
            f'<pre class="tokens">{spans}</pre></section>'
        )
    body_class = ' class="ids"' if show_ids else ""
    checked = " checked" if show_ids else ""
    plural = "s" if len(models) != 1 else ""
    return (
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
        f"<title>velkorin show: {len(models)} model{plural}</title>"
        f"<style>{_PAGE_STYLE}</style></head>\n"
        f"<body{body_class}><h1>Tokenization of {n_bytes:,} bytes</h1>"
        "<p><label><input type=\"checkbox\" id=\"show-ids\""
        f"{checked}> show token ids</label></p>"
        f"<div class=\"models\">{''.join(sections)}</div>"
        "<script>document.getElementById('show-ids').addEventListener('change',"
        "e=>document.body.classList.toggle('ids',e.target.checked));</script>"
        "</body></html>\n"
    )


def cmd_show(args) -> int:
    if args.text is not None and args.file is not None:
        raise CommandError("give a TEXT or --file, not both")
    if args.text is not None:
        text = args.text
    else:
        name, data = next(_inputs([args.file] if args.file else []))
        text = _text(name, data)
    models = []
    for name in args.model or [shards.DEFAULT_MODEL]:
        _, tok = _load(name)
        models.append((name, token_segments(tok, text)))
    if args.html is not None:
        page = html_page(text, models, args.ids)
        if args.html == "-":
            sys.stdout.write(page)
        else:
            Path(args.html).write_text(page, encoding="utf-8")
            print(f"wrote {args.html}", file=sys.stderr)
        return 0
    colour = args.colour == "always" or (args.colour == "auto" and sys.stdout.isatty()
                                         and os.environ.get("NO_COLOR") is None)
    for name, segments in models:
        if len(models) > 1:
            n = sum(len(ids) for _, ids in segments)
            print(f"== {name}: {n} tokens")
        print(_terminal(segments, args.ids, colour))
    return 0


# ---------------------------------------------------------------------------------------------
# tokenize


def _token_count(value: str) -> int:
    units = {"k": 10**3, "m": 10**6, "g": 10**9}
    text = value.strip().lower().replace("_", "")
    scale = units.get(text[-1:], 1)
    try:
        n = int(float(text[:-1] if scale != 1 else text) * scale)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a token count: {value!r} (e.g. 100M, 50000)") from None
    if n < 1:
        raise argparse.ArgumentTypeError("the shard size must be at least one token")
    return n


def _report(summary: shards.RunSummary, quiet: bool) -> None:
    if quiet:
        return
    new = summary.shards - summary.resumed_from
    if summary.already_complete:
        print(f"{summary.output}: this run is already complete ({summary.shards} shards, "
              f"{summary.tokens:,} tokens); nothing to do", file=sys.stderr)
        return
    resumed = f", {summary.resumed_from} kept from before" if summary.resumed_from else ""
    rate = summary.text_bytes_now / summary.seconds / 1e6 if summary.seconds else 0.0
    print(f"{summary.output}: {summary.shards} shards ({new} written{resumed}), {summary.documents:,} documents, "
          f"{summary.tokens:,} tokens as {summary.dtype}, end-of-text id {summary.eot_id}; "
          f"{summary.seconds:.1f} s, {rate:.0f} MB/s", file=sys.stderr)
    if summary.skipped:
        listed = ", ".join(f"{n:,} {reason.replace('_', ' ')}" for reason, n in sorted(summary.skipped.items()))
        print(f"skipped: {listed}", file=sys.stderr)


def cmd_tokenize(args) -> int:
    engine = None
    if args.engine == "dask":
        if not args.scheduler:
            raise CommandError("--engine dask needs --scheduler ADDRESS (e.g. tcp://host:8786)")
        from .dask_shards import DaskEngine

        try:
            engine = DaskEngine(args.scheduler)
        except (ImportError, OSError) as e:
            raise CommandError(f"cannot use Dask at {args.scheduler}: {e}") from e
    elif args.scheduler:
        raise CommandError("--scheduler needs --engine dask")
    try:
        source = shards.resolve_model(args.model)
        summary = shards.tokenize_files(
            args.inputs, args.output, model=source, eot=args.eot, shard_tokens=args.shard_size,
            file_format=args.format, input_format_name=args.input_format, text_docs=args.text_docs,
            field=args.field, on_error="skip" if args.skip_bad else "fail", workers=args.workers,
            engine=engine, overwrite=args.overwrite, quiet=args.quiet, command=["velkorin", *args.argv])
    except (shards.CorpusError, shards.OutputFolderError) as e:
        raise CommandError(str(e) + _kept(args.output)) from e
    except OSError as e:
        where = f"{e.filename}: " if e.filename else ""
        raise CommandError(f"{where}{e.strerror or e}{_kept(args.output)}") from e
    except ValueError as e:
        raise CommandError(str(e)) from e
    _report(summary, args.quiet)
    return 0


def _kept(output: str) -> str:
    try:
        manifest = shards.read_manifest(output)
    except (OSError, ValueError):
        return ""
    if manifest.get("format") != shards.FORMAT_NAME or manifest.get("complete"):
        return ""
    n = len(manifest["shards"])
    if n == 0:
        return "\n(no shard was finished)"
    return f"\n({n} finished shard{'s' if n != 1 else ''} kept in {output}; run the same command again to resume)"


# ---------------------------------------------------------------------------------------------
# the parser


def _add_model(p: argparse.ArgumentParser, repeat: bool = False) -> None:
    if repeat:
        p.add_argument("-m", "--model", action="append", metavar="MODEL",
                       help="model to show (repeat it to compare models side by side; default r50k_base)")
    else:
        p.add_argument("-m", "--model", metavar="MODEL", help="the model (default r50k_base, GPT-2)")


def _add_reading(p: argparse.ArgumentParser) -> None:
    p.add_argument("--input-format", choices=("auto", "text", "jsonl", "parquet"), default="auto",
                   help="how to read the inputs (auto: .jsonl/.ndjson/.json are JSONL, .parquet is Parquet, "
                        "anything else text; .gz and .zst are decompressed)")
    p.add_argument("--field", default="text", help="the JSONL field or Parquet column holding the text (default text)")
    p.add_argument("--text-docs", choices=("file", "line"), default="file",
                   help="in text files, a document is a whole file (default) or a line")
    p.add_argument("--skip-bad", action="store_true",
                   help="skip bad records (not JSON, missing field, not UTF-8, empty file) and count them, "
                        "instead of stopping at the first")


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="velkorin",
        description="Fast byte-pair-encoding tokenizer: encode and decode texts, count tokens, look at a "
                    "tokenization, and turn a corpus into token shards for pre-training.",
        epilog=EPILOG_MODELS,
    )
    from . import __version__

    parser.add_argument("--version", action="version", version=f"velkorin {__version__}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    p = sub.add_parser("encode", help="texts to token ids",
                       description="Encode files (or stdin) into token ids: one line of ids per input, or per "
                                   "input line with --lines; raw native-endian uint32 with --raw.",
                       epilog=EPILOG_MODELS)
    p.add_argument("files", nargs="*", metavar="FILE", help="files to encode (default: stdin)")
    _add_model(p)
    p.add_argument("--lines", action="store_true", help="encode each line as its own text")
    p.add_argument("--raw", action="store_true", help="write the ids as raw native-endian uint32")
    p.set_defaults(run=cmd_encode)

    p = sub.add_parser("decode", help="token ids to text",
                       description="Decode token ids (whitespace-separated, or raw uint32 with --raw) from "
                                   "files or stdin. `velkorin encode F | velkorin decode` gives F back.",
                       epilog=EPILOG_MODELS)
    p.add_argument("files", nargs="*", metavar="FILE", help="files of ids (default: stdin)")
    _add_model(p)
    p.add_argument("--lines", action="store_true", help="decode each line of ids on its own and end it with a newline")
    p.add_argument("--raw", action="store_true", help="the input is raw native-endian uint32")
    p.set_defaults(run=cmd_decode)

    p = sub.add_parser("count", help="token counts of files",
                       description="Count the tokens of files: per file and in total, with bytes per token.",
                       epilog=EPILOG_MODELS)
    p.add_argument("files", nargs="*", metavar="FILE", help="files or folders (default: stdin)")
    _add_model(p)
    _add_reading(p)
    p.add_argument("--json", action="store_true", help="print the counts as JSON")
    p.set_defaults(run=cmd_count)

    p = sub.add_parser("show", help="a text with its tokens marked",
                       description="Show a text with its tokens in alternating colours, in the terminal or, "
                                   "with --html, as a self-contained page comparing models side by side.",
                       epilog=EPILOG_MODELS)
    p.add_argument("text", nargs="?", help="the text (default: --file, or stdin)")
    p.add_argument("-f", "--file", help="read the text from this file")
    _add_model(p, repeat=True)
    p.add_argument("--ids", action="store_true", help="show the ids of the tokens")
    p.add_argument("--html", metavar="PAGE", help="write an HTML page to PAGE ('-' for stdout)")
    p.add_argument("--colour", "--color", dest="colour", choices=("auto", "always", "never"), default="auto",
                   help="colours in the terminal (auto: when stdout is a terminal)")
    p.set_defaults(run=cmd_show)

    p = sub.add_parser(
        "tokenize", help="a corpus into token shards",
        description="Tokenize a corpus into shards for pre-training: uint16 (or uint32 for vocabularies "
                    "over 65536) token ids with the end-of-text id after every document, an index of "
                    "document offsets per shard and manifest.json. A shard holds whole documents. The "
                    "output is the same byte for byte whatever the number of workers; rerun the same "
                    "command to resume an interrupted run.",
        epilog=EPILOG_MODELS)
    p.add_argument("inputs", nargs="+", metavar="INPUT", help="text, JSONL or Parquet files, or folders of them")
    p.add_argument("-o", "--output", required=True, metavar="FOLDER", help="the output folder")
    _add_model(p)
    _add_reading(p)
    p.add_argument("--shard-size", type=_token_count, default=shards.DEFAULT_SHARD_TOKENS, metavar="TOKENS",
                   help="tokens per shard at most, e.g. 100M (default), 10M, 500k")
    p.add_argument("--format", choices=("npy", "bin"), default="npy",
                   help="shard files: .npy (default) or raw little-endian .bin")
    p.add_argument("--eot", metavar="ID|TOKEN",
                   help="the id put after every document (default: the model's end-of-text token)")
    p.add_argument("-j", "--workers", type=int, default=0, metavar="N",
                   help="worker processes (default: one per CPU; 1: in this process)")
    p.add_argument("--engine", choices=("local", "dask"), default="local",
                   help="where to encode: local processes (default) or a Dask cluster")
    p.add_argument("--scheduler", metavar="ADDRESS", help="the Dask scheduler (with --engine dask)")
    p.add_argument("--overwrite", action="store_true",
                   help="replace a different velkorin run found in the output folder")
    p.add_argument("-q", "--quiet", action="store_true", help="no progress bar and no summary")
    p.set_defaults(run=cmd_tokenize)
    return parser


class _InterruptsNotLost:
    """Ctrl-C raises KeyboardInterrupt wherever the main thread is; when that is a finalizer
    or a weakref callback, Python prints the exception and drops it, and a run waiting on a
    pipe would then wait for ever. While this is in force, such a dropped interrupt is
    delivered again, to land in the code that stops the run."""

    def __enter__(self):
        self.previous = sys.unraisablehook
        sys.unraisablehook = self._hook
        self.delivering, self.active = False, True
        # An interrupt raised inside the hook itself would be dropped for good: while the
        # hook runs, the handler puts it off instead.
        self.previous_handler = None
        if (threading.current_thread() is threading.main_thread()
                and signal.getsignal(signal.SIGINT) is signal.default_int_handler):
            self.previous_handler = signal.signal(signal.SIGINT, self._interrupt)
        return self

    def __exit__(self, *exc):
        self.active = False  # the block has ended, by an interrupt or not: none is owed
        sys.unraisablehook = self.previous
        if self.previous_handler is not None:
            signal.signal(signal.SIGINT, self.previous_handler)

    def _hook(self, unraisable):
        if unraisable.exc_type is not None and issubclass(unraisable.exc_type, KeyboardInterrupt):
            self._deliver_later()
        else:
            self.previous(unraisable)

    def _interrupt(self, signum, frame):
        while frame is not None:
            if frame.f_code is _InterruptsNotLost._hook.__code__:
                self._deliver_later()
                return
            frame = frame.f_back
        raise KeyboardInterrupt

    def _deliver_later(self):
        # A moment later, from another thread: a real signal also wakes the main thread
        # from a blocking read. Interrupts put off meanwhile are delivered as one.
        if self.delivering:
            return
        self.delivering = True
        again = threading.Timer(0.05, self._deliver)
        again.daemon = True
        again.start()

    def _deliver(self):
        self.delivering = False
        if self.active:
            signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)


def main(argv: Sequence[str] | None = None) -> int:
    argv = list(sys.argv[1:] if argv is None else argv)
    parser = build_parser()
    args = parser.parse_args(argv)
    args.argv = argv
    # A file-size limit should fail a write with an error we report, not kill the process.
    if hasattr(signal, "SIGXFSZ"):
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    try:
        with _InterruptsNotLost():
            return args.run(args)
    except CommandError as e:
        print(f"velkorin {args.command}: error: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        kept = _kept(args.output) if args.command == "tokenize" else ""
        print(f"velkorin {args.command}: interrupted{kept}", file=sys.stderr)
        return 130
    except BrokenPipeError:
        # The reader went away (`velkorin encode big.txt | head`): not an error of ours.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 0


if __name__ == "__main__":
    sys.exit(main())
