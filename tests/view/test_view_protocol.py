"""The viewer's server without a browser: only its fixed assets are served, WebSocket commands
are checked, bad ones get an error reply and change nothing, one browser at a time controls,
and a page of another origin gets nothing."""
import json
import os
import struct
import tempfile
import time
import unittest

from viewer_proc import Viewer, WsClient, http, make_recording


def frame_fields(payload):
    index, = struct.unpack_from("<I", payload, 16)
    rmin, rmax, flags = struct.unpack_from("<ffI", payload, 40)
    return index, (rmin, rmax), flags


class Session:
    """A client's view of the stream: events in order and the latest frame's fields."""

    def __init__(self, ws):
        self.ws = ws
        self.frame = None

    def next_event(self, timeout=5.0):
        end = time.time() + timeout
        while time.time() < end:
            op, payload = self.ws.recv()
            if op == 1:
                return json.loads(payload)
            if op == 2:
                self.frame = frame_fields(payload)
            if op == 8:
                return None
        raise AssertionError("no event")

    def next_frame(self):
        while True:
            op, payload = self.ws.recv()
            if op == 2:
                self.frame = frame_fields(payload)
                return self.frame
            if op == 8:
                raise AssertionError("closed")


class ViewProtocolTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        rec = os.path.join(cls.tmp.name, "s.oni")
        make_recording(rec, 40)
        cls.viewer = Viewer(rec, cls.tmp.name)
        # Loop so that frames keep coming for the whole test.
        ws = Session(WsClient(cls.viewer))
        assert ws.next_event() == {"type": "control", "state": "free"}
        for cmd in ("control", "loop on", "release"):
            ws.ws.send_text(cmd)
        cls.setup_events = [ws.next_event() for _ in range(3)]
        ws.ws.close()

    @classmethod
    def tearDownClass(cls):
        rc, out, err = cls.viewer.stop()
        cls.tmp.cleanup()
        assert rc == 0, err

    def test_only_the_fixed_assets_are_served(self):
        cases = [("GET", "/", 200), ("GET", "/view.js", 200), ("GET", "/three.min.js", 200),
                 ("HEAD", "/view.css", 200), ("GET", "/OrbitControls.js", 200),
                 ("GET", "/s.oni", 404), ("GET", "/ws/x", 404), ("POST", "/", 405),
                 ("GET", "/%2e%2e/%2e%2e/etc/passwd", 404)]
        for method, path, code in cases:
            with self.subTest(path=path):
                self.assertEqual(http(self.viewer, method, path), code)

    def test_bad_commands_get_errors_and_change_nothing(self):
        self.assertIn({"type": "ok", "command": "loop on"}, self.setup_events)
        s = Session(WsClient(self.viewer))
        self.assertEqual(s.next_event()["state"], "free")
        s.ws.send_text("pause")
        self.assertEqual(s.next_event(), {"type": "error", "message": "take control first"})
        s.ws.send_text("control")
        self.assertEqual(s.next_event()["state"], "yours")
        s.ws.send_text("range 1 3")
        self.assertEqual(s.next_event()["type"], "ok")
        before = s.next_frame()
        while before[1] != (1.0, 3.0):
            before = s.next_frame()
        bad = [(1, b"seek -1"), (1, b"seek abc"), (1, b"seek 1e3"), (1, b"seek 99999"),
               (1, b"range 5 2"), (1, b"range 0 60"), (1, b"range nan 2"), (1, b"range 1"),
               (1, b"loop maybe"), (1, b"bogus"), (1, b""), (1, b"pause now"),
               (1, b"filter nosuch on"), (1, b"filter depth off 5"), (1, b"filter ../x on"),
               (1, b"record"), (1, b"x" * 300), (1, b"\xff\xfe"), (2, b"pause"), (2, b"")]
        for opcode, payload in bad:
            with self.subTest(payload=payload[:20]):
                s.ws.send_frame(opcode, payload)
                event = s.next_event()
                self.assertEqual(event["type"], "error", event)
        # A text command split over two frames is not taken either.
        s.ws.send_frame(1, b"pau", fin=False)
        s.ws.send_frame(0, b"se")
        self.assertEqual(s.next_event()["type"], "error")
        after = s.next_frame()
        later = s.next_frame()
        self.assertEqual(after[1], before[1])  # range as set
        self.assertEqual(after[2] & 2, 0)  # not paused
        self.assertNotEqual(later[0], after[0])  # frames still coming
        s.ws.close()

    def test_one_browser_controls_until_it_leaves(self):
        a = Session(WsClient(self.viewer))
        b = Session(WsClient(self.viewer))
        self.assertEqual(a.next_event()["state"], "free")
        self.assertEqual(b.next_event()["state"], "free")
        a.ws.send_text("control")
        self.assertEqual(a.next_event()["state"], "yours")
        self.assertEqual(b.next_event()["state"], "taken")
        for cmd in ("control", "pause", "release"):
            b.ws.send_text(cmd)
            self.assertEqual(b.next_event()["message"], "another browser has control")
            if cmd != "pause":
                self.assertEqual(b.next_event()["state"], "taken")
        self.assertEqual(b.next_frame()[2] & 2, 0)
        a.ws.close()  # leaving releases control
        self.assertEqual(b.next_event()["state"], "free")
        b.ws.send_text("control")
        self.assertEqual(b.next_event()["state"], "yours")
        b.ws.close()

    def test_recordings_from_the_page_get_new_names_and_outlive_the_browser(self):
        names = []
        for _ in range(2):
            s = Session(WsClient(self.viewer))
            s.next_event()
            s.ws.send_text("control")
            self.assertEqual(s.next_event()["state"], "yours")
            s.ws.send_text("record start")
            event = s.next_event()
            self.assertEqual(event["type"], "recording", event)
            names.append(event["file"])
            self.assertEqual(s.next_event()["type"], "ok")
            s.ws.send_text("record start")
            self.assertIn("already recording", s.next_event()["message"])
            s.ws.close()  # the recording goes on without the browser
            time.sleep(0.5)
            s = Session(WsClient(self.viewer))
            s.next_event()
            s.ws.send_text("control")
            s.next_event()
            s.ws.send_text("record stop")
            self.assertEqual(s.next_event(), {"type": "recording", "file": None})
            self.assertEqual(s.next_event()["type"], "ok")
            s.ws.send_text("record stop")
            self.assertEqual(s.next_event()["message"], "not recording")
            s.ws.close()
        self.assertNotEqual(names[0], names[1])
        for name in names:  # in the viewer's current directory
            self.assertRegex(name, r"^view-\d{8}-\d{6}(-\d+)?\.oni$")
            self.assertGreater(os.path.getsize(os.path.join(self.tmp.name, name)), 100000)

    def test_foreign_origin_gets_nothing(self):
        host = "%s:%d" % (self.viewer.host, self.viewer.port)
        cases = [("http://evil.example", None), ("", None), ("null", None),
                 ("http://evil.example:%d" % self.viewer.port, "evil.example:%d" % self.viewer.port),
                 ("https://" + host, None), ("http://" + host + ".evil.example", None)]
        watcher = Session(WsClient(self.viewer))
        watcher.next_event()
        for origin, fake_host in cases:
            with self.subTest(origin=origin, host=fake_host):
                ws = WsClient(self.viewer, origin=origin, host=fake_host)
                s = Session(ws)
                event = s.next_event()
                self.assertEqual(event["type"], "error")
                self.assertIn("origin", event["message"])
                try:
                    ws.send_text("control")
                    ws.send_text("pause")
                    while s.next_event() is not None:
                        pass
                except (ConnectionError, OSError):
                    pass
                self.assertIsNone(s.frame)  # never a frame
                ws.sock.close()
        self.assertEqual(watcher.next_frame()[2] & 2, 0)
        watcher.ws.send_text("control")
        self.assertEqual(watcher.next_event()["state"], "yours")
        watcher.ws.close()


if __name__ == "__main__":
    unittest.main()
