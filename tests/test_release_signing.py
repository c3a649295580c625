"""The publisher's side of signed updates: the key files, the statement, the
build that ships the public key and signs its manifest, and the publisher and
development server carrying the statement beside the manifest."""
import hashlib
import json
import os
import stat

import pytest

from build_fixtures import build_env, builder_lines, workspace  # noqa: F401
from publish_fixtures import DevServer, make_build
from tarvik_cmd import build as b
from tarvik_cmd import publish as p
from tarvik_cmd import signing

FOLDER = "Shop-1.2.0-Linux"
MANIFEST = "manifest--Shop-linux-x64.json"
STATEMENT = MANIFEST + ".sig"


@pytest.fixture
def key(tmp_path):
    path = tmp_path / "keys" / "Shop.pem"
    pub = signing.generate_key(str(path))
    return str(path), pub


class TestKeys:
    def test_key_files_owner_only_and_never_printed(self, tmp_path, capsys):
        path = tmp_path / "conf" / "tarvik" / "keys" / "Shop.pem"
        pub = signing.generate_key(str(path))
        out = capsys.readouterr().out
        assert stat.S_IMODE(path.stat().st_mode) == 0o600
        assert stat.S_IMODE(path.parent.stat().st_mode) == 0o700
        assert "PRIVATE KEY" in path.read_text() and "PRIVATE KEY" not in out
        assert path.read_text().split("\n")[1] not in out
        assert (tmp_path / "conf/tarvik/keys/Shop.pem.pub").read_text() == pub == signing.public_key(str(path))
        assert pub.startswith("-----BEGIN PUBLIC KEY-----")
        assert f"key ID {signing.key_id(pub)}" in out and len(signing.key_id(pub)) == 16

    def test_an_existing_key_is_never_replaced(self, key):
        before = open(key[0]).read()
        with pytest.raises(FileExistsError):
            signing.generate_key(key[0])
        assert open(key[0]).read() == before

    def test_default_location_is_the_users_configuration_folder(self, monkeypatch, tmp_path):
        monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path / "cfg"))
        assert signing.default_key_path("Shop") == str(tmp_path / "cfg" / "tarvik" / "keys" / "Shop.pem")

    def test_malformed_key_is_refused_without_quoting_it(self, tmp_path):
        bad = tmp_path / "bad.pem"
        bad.write_text("-----BEGIN PRIVATE KEY-----\nc2VjcmV0IHNlY3JldA==\n-----END PRIVATE KEY-----\n")
        with pytest.raises(ValueError) as e:
            signing.public_key(str(bad))
        assert "c2Vjcm" not in str(e.value)

    def test_statement_binds_the_exact_manifest_bytes(self, tmp_path, key):
        m = tmp_path / MANIFEST
        m.write_text(json.dumps({"app_name": "Shop", "version": "1.2.0", "os": "linux", "arch": "x64",
                                 "files": {}}, indent=2))
        path = signing.sign_manifest(str(m), key[0], counter=7, signed_at=1000, valid_days=2)
        claims = signing.verify_statement(open(path).read(), key[1])
        assert claims == {"app_name": "Shop", "os": "linux", "arch": "x64", "version": "1.2.0",
                          "manifest_sha256": hashlib.sha256(m.read_bytes()).hexdigest(),
                          "manifest_size": m.stat().st_size, "counter": 7, "signed_at": 1000,
                          "expires_at": 1000 + 2 * 86400}
        other = signing.generate_key(str(tmp_path / "other.pem"))
        with pytest.raises(ValueError, match="does not verify"):
            signing.verify_statement(open(path).read(), other)
        doc = json.loads(open(path).read())
        doc["statement"] = doc["statement"].replace('"counter":7', '"counter":8')
        with pytest.raises(ValueError, match="does not verify"):
            signing.verify_statement(json.dumps(doc), key[1])


class TestSignedBuild:
    def test_build_ships_the_key_and_signs_the_manifest(self, workspace, build_env, key, capsys):
        build_env.setenv("TARVIK_SIGNING_KEY", key[0])
        b.build()
        out = capsys.readouterr().out
        dist = workspace / "build" / FOLDER
        assert (dist / signing.PINNED_KEY_FILE).read_text() == key[1]
        doc = json.loads((dist / MANIFEST).read_text())
        assert doc["files"][signing.PINNED_KEY_FILE] == hashlib.sha256(key[1].encode()).hexdigest()
        statement = (workspace / "build" / STATEMENT).read_text()
        assert (dist / STATEMENT).read_text() == statement
        claims = signing.verify_statement(statement, key[1])
        assert claims["manifest_sha256"] == hashlib.sha256((workspace / "build" / MANIFEST).read_bytes()).hexdigest()
        assert (claims["app_name"], claims["version"], claims["os"]) == ("Shop", "1.2.0", "linux")
        assert claims["expires_at"] - claims["signed_at"] == 90 * 86400
        lines = builder_lines(out)
        assert f"[builder] pinned update key: {signing.PINNED_KEY_FILE} (key ID {signing.key_id(key[1])})" in lines
        assert any(l.startswith(f"[builder] signed statement: build/{STATEMENT} (release counter ") for l in lines)
        assert "PRIVATE" not in out

        b.build()  # the counter only grows, however fast the next build comes
        again = signing.verify_statement((workspace / "build" / STATEMENT).read_text(), key[1])
        assert again["counter"] > claims["counter"]

    def test_builder_toml_names_the_key_rotation_and_lifetime(self, workspace, build_env, key, tmp_path):
        nxt = signing.generate_key(str(tmp_path / "keys" / "next.pem"))
        (workspace / "builder.toml").write_text(
            f'[signing]\nkey = "{key[0]}"\nship_public_key = "{tmp_path}/keys/next.pem.pub"\nvalid_days = 7\n')
        b.build()
        dist = workspace / "build" / FOLDER
        assert (dist / signing.PINNED_KEY_FILE).read_text() == nxt  # ships the next key ...
        claims = signing.verify_statement((dist / STATEMENT).read_text(), key[1])  # ... signed by the current
        assert claims["expires_at"] - claims["signed_at"] == 7 * 86400

    def test_no_key_no_signing(self, workspace, build_env):
        b.build()
        assert not (workspace / "build" / STATEMENT).exists()
        assert not (workspace / "build" / FOLDER / signing.PINNED_KEY_FILE).exists()

    def test_a_key_inside_the_workspace_fails_the_build(self, workspace, build_env, capsys):
        inside = workspace / "secret" / "k.pem"
        signing.generate_key(str(inside))
        build_env.setenv("TARVIK_SIGNING_KEY", str(inside))
        with pytest.raises(ValueError, match="lies inside the workspace"):
            b.build()
        assert not (workspace / "build" / FOLDER).exists()


class TestPublishedStatement:
    def test_devserver_stores_serves_and_counts_the_statement(self, tmp_path, key, monkeypatch, capsys):
        import urllib.request
        ws = tmp_path / "ws"
        dist = make_build(ws, {"a.txt": b"a"})
        monkeypatch.chdir(ws)
        m = ws / "build" / MANIFEST
        signing.sign_manifest(str(m), key[0], counter=5)
        with DevServer(tmp_path / "root", port=8000) as srv:
            assert p.publish("linux", "") is True
            out = capsys.readouterr().out
            assert "[publisher] uploading 5 files..." in out  # manifest, statement, a.txt, its copy, build.json
            base = f"http://127.0.0.1:8000/K1/media/update/"
            served = urllib.request.urlopen(base + STATEMENT).read()
            assert served == (ws / "build" / STATEMENT).read_bytes()
            held = json.loads(urllib.request.urlopen("http://127.0.0.1:8000/auth/K1/").read())
            assert held == {"app_name": "Shop", "version": "1.0", "counter": 5}

            # the same version again: skipped, unless it is a re-release with a newer statement
            assert p.publish("linux", "") is True
            assert "server already has this version, skipping upload" in capsys.readouterr().out
            signing.sign_manifest(str(m), key[0], counter=6)
            assert p.publish("linux", "") is True
            assert "uploading the re-release 6" in capsys.readouterr().out
            assert json.loads(urllib.request.urlopen("http://127.0.0.1:8000/auth/K1/").read())["counter"] == 6
            assert urllib.request.urlopen(base + STATEMENT).read() == (ws / "build" / STATEMENT).read_bytes()

            # an unsigned release leaves no stale statement behind
            (ws / "build" / STATEMENT).unlink()
            make_build(ws, {"a.txt": b"a"}, version="1.1")
            assert p.publish("linux", "") is True
            with pytest.raises(urllib.error.HTTPError):
                urllib.request.urlopen(base + STATEMENT)
