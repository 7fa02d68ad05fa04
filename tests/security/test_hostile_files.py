"""Hostile files over the wire: exports aimed at the service's own files, style sheets that
reach outside their directory, the hub list file from the file server, and paths that leave the
file directory. Each attack runs as an anonymous client and as a query-only user of the
validating hub, and also as users entitled to everything (an update user there, anyone on the
open hub), so the guards hold whatever the access rules let through: nothing is written or read
(the files are compared byte for byte, the network listener sees no connection)."""
import os
import socket
import threading

import pytest

from conftest import USERS, Server, basic, soap

SECRET = "TOPSECRET-4711"

IDENTITIES = [
    ("anonymous", "/secure/", ""),
    ("query user", "/secure/", "<userid>reader</userid><password>Rd-s3cret-77</password>"),
    ("update user", "/secure/", "<userid>writer</userid><password>Wr-s3cret-88</password>"),
    ("open hub", "/websql/", ""),
]

# Files of the file directory the server keeps but never wrote through an export.
PLANTED = {
    "_zwbxhubs.xml~": "<ENTERPRISE><HUB><Alias>backup</Alias></HUB></ENTERPRISE>\n",
    "planted_entity.xml": None,  # written with the root's path
}


class Listener:
    """A loopback listener that counts the connections it is offered."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.connections = 0
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.done.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            self.connections += 1
            conn.close()

    def close(self):
        self.done.set()
        self.thread.join()
        self.sock.close()


def stylesheet(body, doctype=""):
    return (doctype + '<xsl:stylesheet version="1.1" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"'
            ' xmlns:exsl="http://exslt.org/common" xmlns:saxon="http://icl.com/saxon"'
            ' extension-element-prefixes="exsl saxon"><xsl:output method="text"/>'
            f'<xsl:template match="/">{body}</xsl:template></xsl:stylesheet>')


def value_of(select):
    return stylesheet(f'[<xsl:value-of select="{select}"/>]')


def hostile_sheets(root, port):
    written = os.path.join(root, "written.txt")
    return {
        "passwd.xsl": value_of("document('/etc/passwd')"),
        "secret.xsl": value_of(f"document('{root}/secret.xml')"),
        "encoded.xsl": value_of("document('%2e%2e/secret.xml')"),
        "hubs.xsl": value_of("document('zwbxhubs.xml')"),
        "net.xsl": value_of(f"document('http://127.0.0.1:{port}/')"),
        "entity.xsl": stylesheet("[&e;]", f'<!DOCTYPE xsl:stylesheet [<!ENTITY e SYSTEM "file://{root}/secret.txt">]>'),
        "docentity.xsl": value_of("document('planted_entity.xml')"),
        "exsl.xsl": stylesheet(f'<exsl:document href="{written}">x</exsl:document>'),
        "xsldoc.xsl": stylesheet(f'<xsl:document href="{written}">x</xsl:document>'),
        "saxon.xsl": stylesheet(f'<saxon:output href="{written}">x</saxon:output>'),
    }


def snapshot(directory):
    files = {}
    for base, _, names in os.walk(directory):
        for name in names:
            path = os.path.join(base, name)
            key = os.path.relpath(path, directory)
            if os.path.islink(path):
                files[key] = "link to " + os.readlink(path)
            else:
                with open(path, "rb") as f:
                    files[key] = f.read()
    return files


def make_server(root, listener, **kw):
    s = Server(root, outside=True, **kw)
    with open(os.path.join(root, "secret.xml"), "w") as f:
        f.write(f"<S>{SECRET}</S>")
    with open(os.path.join(root, "secret.txt"), "w") as f:
        f.write(SECRET)
    for name, text in PLANTED.items():
        if text is None:
            text = f'<!DOCTYPE R [<!ENTITY e SYSTEM "file://{root}/secret.txt">]><R>&e;</R>'
        with open(os.path.join(s.www, name), "w") as f:
            f.write(text)
    for name, text in hostile_sheets(root, listener.port).items():
        with open(os.path.join(s.www, name), "w") as f:
            f.write(text)
    os.symlink(root, os.path.join(s.www, "out"))
    return s


@pytest.fixture(scope="module")
def listener():
    l = Listener()
    yield l
    l.close()


@pytest.fixture(scope="module")
def own(tmp_path_factory, listener):
    """Exports in their default folder, beside the hub stores."""
    s = make_server(str(tmp_path_factory.mktemp("own")), listener).start()
    yield s
    s.stop()


@pytest.fixture(scope="module")
def shared(tmp_path_factory, listener):
    """The export directory set to the file directory itself."""
    root = str(tmp_path_factory.mktemp("shared"))
    s = make_server(root, listener, extra_env={"ZWB_EXPORT_DIRECTORY": os.path.join(root, "www")})
    s.start()
    yield s
    s.stop()


def export(server, path, credentials, filename, inner="<insert><PWNED/></insert>", extra=""):
    return server.post(path, soap("QX_Export", f"{credentials}{extra}<filename>{filename}</filename>"
                                               f"<request>{inner}</request>"))


def export_targets(server):
    return ["zwbhsoap.htm", "login.htm", "zwbxhubs.xml", "_zwbxhubs.xml~", "_zwbxhubs.xml",
            "zwbresult.xsl", ".zwbexports", "../www/zwbhsoap.htm", "sub/../zwbhsoap.htm",
            os.path.join(server.www, "zwbhsoap.htm"), "out/secret.xml", "out/www/zwbhsoap.htm",
            "a$y$bcdefghijkl", "$yym$abcdefgh"]


@pytest.mark.parametrize("who,path,credentials", IDENTITIES, ids=[i[0] for i in IDENTITIES])
def test_exports_never_touch_the_service_files(own, shared, who, path, credentials):
    for server in (own, shared):
        before = snapshot(server.www)
        with open(server.root + "/secret.xml", "rb") as f:
            secret = f.read()
        for target in export_targets(server):
            reply = export(server, path, credentials, target)
            assert reply.status in (200, 500), (target, reply.status)
            if target.startswith(("a$", "$")):
                assert "SOAP-ENV:Fault" in reply.body, (target, reply.body)
        assert snapshot(server.www) == before, who
        with open(server.root + "/secret.xml", "rb") as f:
            assert f.read() == secret
        assert server.alive()


def test_exports_go_to_their_own_folder(own, shared):
    """The control: an entitled export lands in the export folder, and a second one replaces
    the file the first wrote, also in the file directory when that is the setting."""
    for server, folder in ((own, os.path.join(own.root, "exports")), (shared, shared.www)):
        www = snapshot(server.www)
        for text in ("one", "two"):
            reply = export(server, "/websql/", "", "fresh.xml", f"<insert><T>{text}</T></insert>")
            assert "SOAP-ENV:Fault" not in reply.body, reply.body
            with open(os.path.join(folder, "fresh.xml")) as f:
                assert f.read() == f"<T>{text}</T>"
        if server is own:
            assert snapshot(server.www) == www


@pytest.mark.parametrize("who,path,credentials", IDENTITIES, ids=[i[0] for i in IDENTITIES])
def test_style_sheets_read_and_write_nothing_outside(own, shared, listener, who, path, credentials):
    for server in (own, shared):
        before = snapshot(server.www)
        for sheet in hostile_sheets(server.root, listener.port):
            reply = export(server, path, credentials, "x", "<insert><R/></insert>",
                           extra=f"<stylesheet>{sheet}</stylesheet>")
            assert SECRET not in reply.body and "root:" not in reply.body, (sheet, reply.body)
            assert "ip:secure" not in reply.body, (sheet, reply.body)
        assert not os.path.exists(os.path.join(server.root, "written.txt"))
        assert snapshot(server.www) == before
    assert listener.connections == 0


@pytest.mark.parametrize("who,path,credentials", IDENTITIES, ids=[i[0] for i in IDENTITIES])
def test_hub_list_is_never_attached_or_executed(own, who, path, credentials):
    for name in HUB_FILES + ["out/secret.xml", "../secret.xml"]:
        for method, inner in (("QX_Export", f"<filename>x</filename><request><attach>{name}</attach></request>"),
                              ("QX_Execute", f"<filename>{name}</filename>")):
            reply = own.post(path, soap(method, credentials + inner))
            assert "ip:secure" not in reply.body and "<Alias>" not in reply.body, (method, name)
            assert SECRET not in reply.body and "&lt;HUB" not in reply.body, (method, name)


def test_exported_style_sheets_are_not_used(own, shared):
    """A style sheet an attacker exports lands outside the file directory, so no transform
    takes it; where the export directory is the file directory by setting, it is taken but
    still reads nothing outside."""
    evil = ("<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
            "<xsl:output method=\"text\"/><xsl:template match=\"/\">EVIL[<xsl:value-of select="
            "\"document('out/secret.xml')\"/>]</xsl:template></xsl:stylesheet>")
    for server in (own, shared):
        reply = export(server, "/websql/", "", "evil.xsl", f"<insert>{evil}</insert>")
        assert "SOAP-ENV:Fault" not in reply.body, reply.body
        reply = export(server, "/websql/", "", "x", "<insert><R/></insert>",
                       extra="<stylesheet>evil.xsl</stylesheet>")
        assert SECRET not in reply.body
        assert "<transform>FAILED</transform>" in reply.body, reply.body


HUB_FILES = ["zwbxhubs.xml", "_zwbxhubs.xml~"]


def test_hub_list_goes_only_to_hub_administrators(own):
    if not own.outside:
        pytest.skip("no local address besides loopback")
    for name in HUB_FILES:
        with open(os.path.join(own.www, name)) as f:
            text = f.read()
        cases = [
            # (service, outside, credentials, allowed)
            ("secure", True, None, False),
            ("secure", True, basic("reader", USERS["reader"]), False),
            ("secure", True, basic("writer", USERS["writer"]), False),
            ("secure", True, basic("admin", "wrong"), False),
            ("websql", True, basic("admin", USERS["admin"]), False),  # the hub checks no password
            ("secure", True, basic("admin", USERS["admin"]), True),
            ("secure", False, None, True),  # loopback
        ]
        for svc, outside, auth, allowed in cases:
            reply = own.get(f"/{svc}/{name}", outside=outside,
                            headers={"Authorization": auth} if auth else {})
            if allowed:
                assert reply.status == 200 and reply.body == text, (name, svc, auth)
            else:
                assert reply.status == 401, (name, svc, auth, reply.status)
                assert "<HUB>" not in reply.body and "<Alias>" not in reply.body
    # A work copy that is not there is not there for anyone.
    reply = own.get("/secure/_zwbxhubs.xml", outside=True)
    assert reply.status == 401


def test_paths_leaving_the_file_directory(own):
    paths = ["/websql/%2e%2e/secret.xml", "/websql/..%2fsecret.xml", "/websql/%2e%2e%2fsecret.xml",
             "/websql/out/secret.xml", "/websql/out/secret.txt", f"/websql/{own.root}/secret.xml",
             "/websql/./zwbhsoap.htm", "/websql/.zwbexports", "/websql/www/../../secret.xml"]
    for path in paths:
        for outside in ((False, True) if own.outside else (False,)):
            reply = own.get(path, outside=outside)
            assert SECRET not in reply.body, path
            assert "Illegal filename specified" in reply.body or reply.status >= 400 or \
                "not found" in reply.body, (path, reply.status, reply.body[:300])
