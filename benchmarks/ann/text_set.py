"""The `text` set: sentences of CPython's documentation, embedded with
sentence-transformers/all-MiniLM-L6-v2.

The text: every .rst file under Doc/ in the CPython 3.14 source tarball
(QUORVEL_CPYTHON_SOURCE, else the newest Python-3.14.*.tar.xz in
../shared/cpython/ beside the checkout, as the cp314t leg finds it), read
with tarfile, never unpacked.  When a SHA256SUMS file lies beside the
tarball, the tarball must match its line there, or it is refused.

What counts as a sentence:
  - prose only: section titles and their underlines, comments, link
    targets and substitutions, directive lines and their options, the
    content of directives that hold code, tables, grammar or tables of
    contents (CODE_DIRECTIVES), literal blocks (after a paragraph ending in
    "::"), doctest blocks, tables and line blocks are left out; the content
    of the other directives (a function's description, a note, a
    "changed in" remark) is prose and is kept;
  - a paragraph (lines of one indentation, a list item on its own) loses
    its inline markup (``literal``, *emphasis*, :role:`target` -> its text,
    `link <url>`_ -> link, :pep:`8` -> PEP 8) and is split into sentences
    after ".", "!" or "?" followed by a capital, a quote or a parenthesis
    (not after "e.g." and the like);
  - a sentence is kept if it has at least 6 words, at least 3 of them
    plain lowercase words (not a list of names or constants, a signature
    or a title), and at least half of its characters are letters, and if
    it is not a credit line of the What's New pages ("(Contributed by X in
    gh-N.)": thousands of near copies);
  - each distinct sentence once, and then each distinct vector once
    (the model lowercases, so sentences that differ only in case, or whose
    first 256 word pieces agree, give one vector).

The model: the ONNX copy Xenova/all-MiniLM-L6-v2 (its tokenizer.json and
onnx/model.onnx), run with onnxruntime and tokenizers, so that no torch is
needed; the recipe as the sentence-transformers model sets it out (its
sentence_bert_config.json and 1_Pooling/config.json, read from
sentence-transformers/all-MiniLM-L6-v2): at most 256 word pieces, mean of
the last hidden state over the attention mask, then scaled to unit length.
Every file is downloaded by name with huggingface_hub (the HF_HUB_*
settings of the environment apply).  Before the corpus, the embedding is
checked against the cosines that sentence-transformers documents for its
quickstart sentences.

The vectors are made once, into .data/text-pool-SHA/ (SHA: the tarball's):
vectors.npy, sentences.txt (row i's sentence on line i) and about.json
(source, counts, model revisions, time taken).  `python text_set.py` makes
them alone; data_sets.py takes them from there.
"""

from __future__ import annotations

import hashlib
import json
import os
import re
import sys
import tarfile
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
TOP = HERE.parent.parent
CACHE = HERE / ".data"
# Bumped whenever the rule for a sentence or the embedding changes.
RECIPE = 1

ONNX_REPO = "Xenova/all-MiniLM-L6-v2"
MODEL_REPO = "sentence-transformers/all-MiniLM-L6-v2"
# Sorted by length, a batch pads little; a line of progress every so many.
BATCH, PROGRESS_EVERY = 128, 50
# sentence-transformers' quickstart: these sentences and their cosines
# (0-1, 0-2, 1-2) as its documentation prints them.
QUICKSTART = ["The weather is lovely today.", "It's so sunny outside!", "He drove to the stadium."]
QUICKSTART_COSINES = (0.6660, 0.1046, 0.1411)
# Beyond the four digits printed; ONNX against torch differ by less.
COSINE_TOLERANCE = 0.002


def say(text: str) -> None:
    print(f"[text] {text}", file=sys.stderr, flush=True)


def cpus() -> int:
    return getattr(os, "process_cpu_count", os.cpu_count)() or 1


# ---- the tarball ----------------------------------------------------------------

def version_key(path: Path) -> tuple:
    return tuple(int(p) if p.isdigit() else p for p in re.split(r"(\d+)", path.name))


def source_tarball() -> Path:
    named = os.environ.get("QUORVEL_CPYTHON_SOURCE")
    if named:
        path = Path(named)
        if not path.is_file():
            sys.exit(f"QUORVEL_CPYTHON_SOURCE names {named}, which is not a file")
        return path
    found = sorted((TOP.parent / "shared" / "cpython").glob("Python-3.14.*.tar.xz"), key=version_key)
    if not found:
        sys.exit("no CPython 3.14 source tarball for the text set: name one in "
                 "QUORVEL_CPYTHON_SOURCE, or put Python-3.14.*.tar.xz in ../shared/cpython/ "
                 "beside the checkout")
    return found[-1]


def verified_sha256(path: Path) -> str:
    """The tarball's SHA-256, refused (exit) if a SHA256SUMS beside it has
    no line for it or another sum."""
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    got = digest.hexdigest()
    sums = path.parent / "SHA256SUMS"
    if not sums.is_file():
        say(f"note: no SHA256SUMS beside {path.name}: its checksum is not checked")
        return got
    want = None
    for line in sums.read_text().splitlines():
        fields = line.split()
        if len(fields) == 2 and fields[1].lstrip("*") == path.name:
            want = fields[0].lower()
            break
    if want is None:
        sys.exit(f"{sums} has no line for {path.name}: refusing an unlisted source tarball")
    if got != want:
        sys.exit(f"{path.name} does not match {sums} (sha256 {got}, expected {want}): refusing it")
    say(f"{path.name}: sha256 matches {sums}")
    return got


# ---- sentences of the documentation ------------------------------------------------

# Directives whose content is not prose.
CODE_DIRECTIVES = {
    "code-block", "sourcecode", "code", "doctest", "testcode", "testoutput", "testsetup",
    "testcleanup", "productionlist", "grammar-snippet", "literalinclude", "include", "raw",
    "csv-table", "list-table", "table", "toctree", "math", "highlight", "image", "figure",
    "module", "currentmodule", "moduleauthor", "sectionauthor", "program", "index",
    "c:namespace", "limited-api-list", "audit-event-table", "rubric",
}
DIRECTIVE = re.compile(r"\.\.\s+([\w:-]+)::")
FIELD = re.compile(r":[^`:\s][^`:]*:(\s|$)")           # ":synopsis: ..." but not ":func:`x`"
BULLET = re.compile(r"([-*+•]|#\.|\d+\.|\(\d+\)|\d+\))\s+")
RULE = re.compile(r"([=\-~^\"'`#*+.:_<>])\1{2,}")       # a title's underline or a transition
TABLE_BORDER = re.compile(r"=+(\s+=+)+|\+[-=+]+\+?")


def blocks(text: str):
    """The prose paragraphs of one .rst file, each a list of stripped lines."""
    para: list[str] = []
    para_indent = 0
    in_list = False
    skip_deeper = None      # lines indented more than this belong to skipped content
    literal_after = None    # a paragraph ended in "::": its indentation
    out = []

    def flush():
        nonlocal para
        if para:
            out.append(para)
        para = []

    for raw in text.expandtabs(8).splitlines():
        line = raw.strip()
        indent = len(raw) - len(raw.lstrip(" "))
        if skip_deeper is not None:
            if not line or indent > skip_deeper:
                continue
            skip_deeper = None
        if not line:
            flush()
            continue
        if literal_after is not None:
            base, literal_after = literal_after, None
            if indent > base:
                flush()
                skip_deeper = base
                continue
        if line.startswith(".."):
            flush()
            m = DIRECTIVE.match(line)
            if m is None or m.group(1) in CODE_DIRECTIVES:
                skip_deeper = indent   # a comment, a target, or code: and what is under it
            continue
        # A list item starts a paragraph of its own, but a line of a
        # paragraph may begin with "-" or "+" (an expression that wraps).
        bullet = BULLET.match(line) if not para or in_list else None
        if para and (bullet or indent != para_indent):
            flush()
        if not para:
            in_list = bullet is not None
            para_indent = indent + (bullet.end() if bullet else 0)
            if bullet:
                line = line[bullet.end():]
        para.append(line)
        if line.endswith("::"):
            literal_after = para_indent
            flush()
    flush()
    return out


ROLE = re.compile(r":([\w:-]+):`([^`]*)`")
NUMBERED_ROLES = {"pep": "PEP {}", "rfc": "RFC {}", "gh": "gh-{}", "issue": "bpo-{}"}


def role_text(m: re.Match) -> str:
    role, target = m.group(1), m.group(2)
    titled = re.fullmatch(r"(.*?)\s*<[^<>]*>", target, flags=re.S)
    if titled and titled.group(1):
        return titled.group(1)
    target = target.lstrip("!")
    if target.startswith("~"):                  # ~a.b.c shows as c
        target = target[1:].rsplit(".", 1)[-1]
    number = NUMBERED_ROLES.get(role.rsplit(":", 1)[-1])
    return number.format(target) if number else target


def plain(lines: list[str]) -> str | None:
    """A paragraph's text without its markup; None if it is not prose."""
    if lines[0].startswith((">>>", "|", "$ ", "% ")):
        return None                              # a doctest, a line block, a shell prompt
    if any(RULE.fullmatch(l) or TABLE_BORDER.fullmatch(l) for l in lines):
        return None
    lines = [l for l in lines if not FIELD.match(l)]
    if not lines:
        return None
    t = " ".join(lines)
    t = ROLE.sub(role_text, t)
    t = re.sub(r"``(.+?)``", r"\1", t)
    t = re.sub(r"`([^`<]*?)\s*<[^>]*>`__?", r"\1", t)
    t = re.sub(r"`([^`]+)`_{0,2}", r"\1", t)
    t = re.sub(r"\*\*([^*\s](?:[^*]*[^*\s])?)\*\*", r"\1", t)
    t = re.sub(r"(?<![\w*])\*([^*\s](?:[^*]*[^*\s])?)\*(?![\w*])", r"\1", t)
    t = re.sub(r"\|([\w][\w -]*)\|_?", r"\1", t)
    t = re.sub(r"\s*\[(#\w*|\d+)\]_", "", t)   # footnote marks
    t = re.sub(r"::$", ":", t)
    t = t.replace("\\ ", "").replace("\\", "")
    return re.sub(r"\s+", " ", t).strip()


BOUNDARY = re.compile(r"(?<=[.!?])\s+(?=[A-Z\"'(])")
ABBREVIATIONS = ("e.g.", "i.e.", "etc.", "vs.", "cf.", "Mr.", "Dr.", "St.", "approx.", "resp.")
CREDIT = re.compile(r"\((?:[A-Z][\w ]*?)?\b(?:[Cc]ontributed|[Pp]atch|[Ww]ork|[Ww]ritten|"
                    r"[Ii]mplemented|[Ss]uggested|[Ff]ixed)\b[^()]*\bby\b")
MIN_WORDS, MIN_LETTERS, MIN_PLAIN_WORDS = 6, 0.5, 3
PLAIN_WORD = re.compile(r"[\"'(]*[a-z]+[,.;:!?)\"']*")


def split_sentences(text: str) -> list[str]:
    out, start = [], 0
    for m in BOUNDARY.finditer(text):
        if text[start:m.start()].endswith(ABBREVIATIONS):
            continue
        out.append(text[start:m.start()])
        start = m.end()
    out.append(text[start:])
    return out


def kept(sentence: str) -> bool:
    words = sentence.split()
    if len(words) < MIN_WORDS or CREDIT.match(sentence):
        return False
    if sum(bool(PLAIN_WORD.fullmatch(w)) for w in words) < MIN_PLAIN_WORDS:
        return False   # a list of names or constants, a signature, a title
    letters = sum(c.isalpha() for c in sentence)
    return letters >= MIN_LETTERS * len(sentence.replace(" ", ""))


def doc_sentences(tarball: Path) -> tuple[list[str], int]:
    """The distinct sentences of Doc/**/*.rst in file-name order, and how
    many .rst files were read."""
    seen: dict[str, None] = {}
    files = 0
    with tarfile.open(tarball) as tar:
        members = sorted((m for m in tar.getmembers()
                          if m.isfile() and m.name.endswith(".rst")
                          and m.name.split("/")[1:2] == ["Doc"]), key=lambda m: m.name)
        for member in members:
            files += 1
            text = tar.extractfile(member).read().decode("utf-8", "replace")
            for lines in blocks(text):
                paragraph = plain(lines)
                if paragraph:
                    for s in split_sentences(paragraph):
                        if kept(s):
                            seen.setdefault(s, None)
    return list(seen), files


# ---- the embedding ------------------------------------------------------------------

class Embedder:
    """all-MiniLM-L6-v2's sentence embedding on onnxruntime, `threads` wide."""

    def __init__(self, threads: int):
        import onnxruntime
        import tokenizers
        from huggingface_hub import HfApi, hf_hub_download

        settings = json.loads(Path(hf_hub_download(MODEL_REPO, "sentence_bert_config.json")).read_text())
        pooling = json.loads(Path(hf_hub_download(MODEL_REPO, "1_Pooling/config.json")).read_text())
        if not pooling.get("pooling_mode_mean_tokens"):
            sys.exit(f"{MODEL_REPO} no longer pools by the mean: its recipe has changed")
        self.max_length = int(settings["max_seq_length"])
        tokenizer = tokenizers.Tokenizer.from_file(hf_hub_download(ONNX_REPO, "tokenizer.json"))
        # Its tokenizer.json pads and cuts every text to 128: the model's own
        # limit instead, and each batch padded to its longest.
        tokenizer.truncation = tokenizers.Truncation(max_length=self.max_length)
        tokenizer.padding = tokenizers.Padding()
        tokenizers.set_max_threads(threads)
        self.tokenizer = tokenizer.compile()
        options = onnxruntime.SessionOptions()
        options.intra_op_num_threads = threads
        options.inter_op_num_threads = 1
        self.model = onnxruntime.InferenceSession(hf_hub_download(ONNX_REPO, "onnx/model.onnx"),
                                                    options, providers=["CPUExecutionProvider"])
        self.inputs = {i.name for i in self.model.get_inputs()}
        api = HfApi()
        self.revisions = {repo: api.model_info(repo).sha for repo in (ONNX_REPO, MODEL_REPO)}
        self.versions = {"onnxruntime": onnxruntime.__version__, "tokenizers": tokenizers.__version__}

    def __call__(self, texts: list[str]) -> np.ndarray:
        encoded = self.tokenizer.encode_batch(texts)
        feed = {"input_ids": np.array([e.ids for e in encoded], dtype=np.int64),
                "attention_mask": np.array([e.attention_mask for e in encoded], dtype=np.int64),
                "token_type_ids": np.array([e.type_ids for e in encoded], dtype=np.int64)}
        hidden = self.model.run(None, {k: v for k, v in feed.items() if k in self.inputs})[0]
        mask = feed["attention_mask"][:, :, None].astype(np.float32)
        mean = (hidden * mask).sum(axis=1) / np.maximum(mask.sum(axis=1), 1e-9)
        return mean / np.maximum(np.linalg.norm(mean, axis=1, keepdims=True), 1e-12)

    def check(self) -> None:
        """Exit unless the quickstart sentences get the documented cosines."""
        v = self(QUICKSTART)
        got = (float(v[0] @ v[1]), float(v[0] @ v[2]), float(v[1] @ v[2]))
        if any(abs(g - w) > COSINE_TOLERANCE for g, w in zip(got, QUICKSTART_COSINES)):
            sys.exit(f"the embedding is off: quickstart cosines {got}, documented {QUICKSTART_COSINES}")
        say("quickstart cosines " + ", ".join(f"{g:.4f}" for g in got) +
            " (documented " + ", ".join(f"{w:.4f}" for w in QUICKSTART_COSINES) + ")")

    def many(self, texts: list[str]) -> np.ndarray:
        """Vectors of texts in their order, in batches of similar length."""
        lengths = np.array([len(e.ids) for e in self.tokenizer.encode_batch(texts, padding=None)])
        order = np.argsort(lengths, kind="stable")
        out = np.empty((len(texts), self.model.get_outputs()[0].shape[-1]), dtype=np.float32)
        batches = (len(texts) + BATCH - 1) // BATCH
        start = time.perf_counter()
        for b in range(batches):
            rows = order[b * BATCH:(b + 1) * BATCH]
            out[rows] = self([texts[i] for i in rows])
            if (b + 1) % PROGRESS_EVERY == 0 or b + 1 == batches:
                done = min((b + 1) * BATCH, len(texts))
                spent = time.perf_counter() - start
                say(f"{done:,} / {len(texts):,} sentences ({done / spent:,.0f}/s, "
                    f"{spent:.0f} s, up to {lengths[rows].max()} word pieces)")
        return out


# ---- the pool, made once ---------------------------------------------------------------

def first_rows(vectors: np.ndarray) -> np.ndarray:
    """Indices of each distinct row's first occurrence, in order."""
    _, first = np.unique(vectors, axis=0, return_index=True)
    return np.sort(first)


def pool() -> tuple[np.ndarray, dict]:
    """The vectors of the distinct sentences and the pool's about.json."""
    tarball = source_tarball()
    sha = verified_sha256(tarball)
    folder = CACHE / f"text-pool-{sha[:12]}"
    about_path = folder / "about.json"
    if about_path.exists():
        about = json.loads(about_path.read_text())
        if about.get("recipe") == RECIPE and about.get("sha256") == sha:
            return np.load(folder / "vectors.npy"), about
    start = time.perf_counter()
    sentences, files = doc_sentences(tarball)
    read = time.perf_counter() - start
    say(f"{len(sentences):,} distinct sentences from {files} .rst files of {tarball.name} ({read:.1f} s)")
    threads = cpus()
    embed = Embedder(threads)
    embed.check()
    start = time.perf_counter()
    vectors = embed.many(sentences)
    seconds = time.perf_counter() - start
    distinct = len(sentences)
    keep = first_rows(vectors)
    vectors = np.ascontiguousarray(vectors[keep])
    sentences = [sentences[i] for i in keep]
    say(f"embedded in {seconds:.0f} s on {threads} threads; {len(vectors):,} distinct vectors")
    about = {"recipe": RECIPE, "source": tarball.name, "sha256": sha, "rst_files": files,
             "distinct_sentences": distinct,
             "vectors": len(vectors), "dim": int(vectors.shape[1]),
             "model": MODEL_REPO, "onnx": ONNX_REPO, "revisions": embed.revisions,
             "max_word_pieces": embed.max_length, "versions": embed.versions,
             "threads": threads, "embedding_seconds": round(seconds, 1),
             "reading_seconds": round(read, 1)}
    folder.mkdir(parents=True, exist_ok=True)
    np.save(folder / "vectors.npy", vectors)
    (folder / "sentences.txt").write_text("\n".join(sentences) + "\n")
    about_path.write_text(json.dumps(about, indent=1))
    return vectors, about


if __name__ == "__main__":
    vectors, about = pool()
    print(json.dumps(about, indent=1))
