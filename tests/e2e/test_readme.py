"""The README's first steps stay true: every shell example runs against a fresh server and its
"# expect:" lines appear in what it prints."""

import os
import re
import subprocess

from conftest import SOURCE_DIR, WEBSQL

HEADING = "## First steps"


def first_steps():
    readme = os.path.join(SOURCE_DIR, "README.md")
    with open(readme) as f:
        text = f.read()
    section = text[text.index(HEADING):]
    following = re.search(r"\n## ", section[len(HEADING):])
    return section[:len(HEADING) + following.start()] if following else section


def examples():
    return re.findall(r"```sh\n(.*?)```", first_steps(), re.S)


def test_every_family_has_an_example():
    text = "\n".join(examples())
    for word in ("<QX_Get>", "<QX_SQL>", "<QX_Alert>", "<QX_Acknowledge>", 'persist="yes"',
                 "handle=", "action=start", "xsl=zwbresult.xsl", "editsit"):
        assert word in text, word


def test_examples_run(server):
    base = "http://127.0.0.1:%d" % server.port
    env = dict(os.environ)
    env.pop("WEBSQL_USER", None)
    for block in examples():
        expected = re.findall(r"^# expect: (.*)$", block, re.M)
        assert expected, block
        script = block.replace("http://127.0.0.1:8181", base).replace(
            "build/release/tools/websql/websql", WEBSQL)
        r = subprocess.run(["bash", "-euo", "pipefail", "-c", script], capture_output=True,
                           text=True, timeout=120, env=env, stdin=subprocess.DEVNULL)
        assert r.returncode == 0, block + r.stdout + r.stderr
        for piece in expected:
            assert piece in r.stdout, "%s\nmissing %r in:\n%s" % (block, piece, r.stdout)
        assert "SOAP-ENV:Fault" not in r.stdout, r.stdout
