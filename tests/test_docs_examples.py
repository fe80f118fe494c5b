"""The python blocks of the docs run as a reader pastes them: every block of a file in order, in
one namespace, each statement checked against the comment that says what it gives.

A top-level statement may be followed (on its last line, or on the comment line just below it)
by one of:

    # -> REPR          the statement is an expression whose repr() is REPR
    # prints TEXT      what the statement writes to stdout is TEXT
    # raises TEXT      the statement raises, and "ExceptionName: message" is TEXT

The text goes on over the comment lines below it that are indented past the `#` (`#     ...`),
and is compared with runs of blanks taken as one blank, so a long repr can be wrapped where it
has a blank. An expectation anywhere else (inside a function, or not right after a statement)
fails the file: it would never be checked."""
import ast
import contextlib
import io
import re
import tokenize

import pytest

from conftest import REPO

DOCUMENTS = ["README.md", "docs/api.md"]
FENCE = re.compile(r"^```python\n(.*?)^```$", re.MULTILINE | re.DOTALL)
MARKERS = ("-> ", "prints ", "raises ")
NOTES = tuple(" " + marker for marker in MARKERS)  # as they follow the `#`


def python_blocks(text):
    """(line of the block's first code line in the file, source) of every python block."""
    return [(text.count("\n", 0, m.start(1)) + 1, m.group(1)) for m in FENCE.finditer(text)]


def comments(source):
    """{line: (text after '#', whether the line holds only the comment)} of a block's comments."""
    lines = source.splitlines()
    found = {}
    for token in tokenize.generate_tokens(io.StringIO(source).readline):
        if token.type == tokenize.COMMENT:
            row, col = token.start
            found[row] = (token.string[1:], not lines[row - 1][:col].strip())
    return found


def expectation(stmt, notes):
    """(marker, text, lines it spans) that follows `stmt`, or None."""
    row = stmt.end_lineno
    # The last line of a compound statement (def, for, with...) is its inner statement's.
    note = None if hasattr(stmt, "body") else notes.get(row)
    if note is None or not note[0].startswith(NOTES):
        row += 1
        note = notes.get(row)
        if note is None or not note[1] or not note[0].startswith(NOTES):
            return None
    body = note[0][1:]
    marker = next(m for m in MARKERS if body.startswith(m))
    parts, used = [body[len(marker):]], [row]
    while (nxt := notes.get(used[-1] + 1)) is not None and nxt[1] and nxt[0].startswith("  "):
        parts.append(nxt[0])
        used.append(used[-1] + 1)
    return marker.strip(), " ".join(" ".join(parts).split()), used


def flat(text):
    return " ".join(text.split())


def run_block(source, namespace, name, first):
    """Runs one block statement by statement in `namespace`, checking every expectation; lines are
    counted as in the file, from the block's `first`, so that tracebacks point into the page."""
    source = "\n" * (first - 1) + source
    tree = ast.parse(source, name)
    notes = comments(source)
    checked = set()
    for stmt in tree.body:
        at = f"{name}:{stmt.lineno}"
        code = compile(ast.Module([stmt], type_ignores=[]), name, "exec")
        expected = expectation(stmt, notes)
        if expected is None:
            exec(code, namespace)
            continue
        marker, text, used = expected
        checked.update(used)
        if marker == "->":
            assert isinstance(stmt, ast.Expr), f"{at}: '# ->' must follow an expression"
            value = eval(compile(ast.Expression(stmt.value), name, "eval"), namespace)
            assert flat(repr(value)) == text, f"{at}: gives {value!r}"
        elif marker == "prints":
            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                exec(code, namespace)
            assert flat(out.getvalue()) == text, f"{at}: prints {out.getvalue()!r}"
        else:
            try:
                exec(code, namespace)
            except Exception as error:
                got = f"{type(error).__name__}: {error}"
            else:
                got = "nothing"
            assert flat(got) == text, f"{at}: raises {got!r}"
    stray = [row for row, (body, _) in notes.items() if body.startswith(NOTES) and row not in checked]
    assert not stray, f"{name}:{stray[0]}: an expectation that follows no top-level statement"


def run_document(text, name):
    namespace = {"__name__": "__main__"}
    for first, source in python_blocks(text):
        run_block(source, namespace, name, first)


@pytest.mark.parametrize("document", DOCUMENTS)
def test_examples_run_as_written(document):
    run_document((REPO / document).read_text(), document)


def test_worked_example_stands_alone():
    # A reader may paste the worked example alone: it must not lean on an earlier section's names.
    text = (REPO / "docs/api.md").read_text()
    start = text.index("## Worked example")
    run_document("\n" * text.count("\n", 0, start) + text[start:], "docs/api.md")  # lines kept


def test_api_reference_has_examples():
    # A fence the pattern stopped matching would leave every example unchecked.
    assert len(python_blocks((REPO / "docs/api.md").read_text())) >= 5


@pytest.mark.parametrize("source, fault", [
    ("1 + 1  # -> 3\n", "gives 2"),
    ("1 + 1\n# -> 3\n", "gives 2"),
    ("print('a  b')  # prints a c\n", "prints 'a  b\\n'"),
    ("int('x')  # raises TypeError: no\n",
     "raises \"ValueError: invalid literal for int() with base 10: 'x'\""),
    ("def f():\n    return 1  # -> 1\n", "an expectation that follows no top-level statement"),
    ("x = 1\n\n# -> 1\n", "an expectation that follows no top-level statement"),
    ("x = 1  # -> 1\n", "page.md:2: '# ->' must follow an expression"),
    ("x = 1\n# raises ValueError: x\n", "page.md:2: raises 'nothing'"),
    ("for x in 'ab':\n    print(x)\n# prints a c\n", "prints 'a\\nb\\n'"),
])
def test_wrong_expectations_fail(source, fault):
    with pytest.raises(AssertionError, match=re.escape(fault)):
        run_document(f"```python\n{source}```\n", "page.md")


def test_expectations_wrap_and_raise():
    run_document("```python\n"
                 "{'a': 1, 'b': [2,\n"
                 "              3]}\n"
                 "# -> {'a': 1,\n"
                 "#     'b': [2, 3]}\n"
                 "x = 2  # an ordinary comment\n"
                 "```\n\ntext\n\n```python\n"
                 "print(x, 'y')  # prints 2 y\n"
                 "1 / 0  # raises ZeroDivisionError: division by zero\n"
                 "```\n", "page.md")
