"""The viewer's server without a browser: only its fixed assets are served, WebSocket commands
are checked, bad ones get an error reply and change nothing, one browser at a time controls,
and a page of another origin gets nothing."""
import json
import os
import socket
import struct
import subprocess
import tempfile
import time
import unittest

from viewer_proc import Viewer, WsClient, http, make_recording


def invalid_pixels(payload):
    """Pixels of a frame message without a distance (0, or a decoder's code above 60 m)."""
    width, height = struct.unpack_from("<II", payload, 8)
    dist = struct.unpack_from("<%dH" % (width * height), payload, 96 + 768)
    return sum(1 for mm in dist if mm == 0 or mm >= 60000), width * height


def frame_fields(payload):
    index, = struct.unpack_from("<I", payload, 16)
    rmin, rmax, flags = struct.unpack_from("<ffI", payload, 40)
    return index, (rmin, rmax), flags


class Session:
    """A client's view of the stream: events in order and the latest frame's fields."""

    def __init__(self, ws):
        self.ws = ws
        self.frame = None

    def next_event(self, keep_free=False, timeout=5.0):
        """The next text event. "Control is free" comes whenever a browser that had control
        leaves, which may be just after another one joined: it is skipped unless asked for."""
        end = time.time() + timeout
        while time.time() < end:
            op, payload = self.ws.recv()
            if op == 1:
                event = json.loads(payload)
                if keep_free or event != {"type": "control", "state": "free"}:
                    return event
            if op == 2:
                self.frame = frame_fields(payload)
            if op == 8:
                return None
        raise AssertionError("no event")

    def next_reply(self):
        """The next event that is not a change of control: a command's reply."""
        event = self.next_event()
        while event is not None and event["type"] == "control":
            event = self.next_event()
        return event

    def wait_state(self, state):
        """Reads events until control is in `state` for this browser."""
        for _ in range(20):
            event = self.next_event(keep_free=True)
            if event == {"type": "control", "state": state}:
                return
        raise AssertionError("control never became " + state)

    def take_control(self):
        """Takes control, waiting for a browser of an earlier test that still leaves."""
        for _ in range(50):
            self.ws.send_text("control")
            event = self.next_event()
            while event.get("type") == "control" and event["state"] == "taken":
                event = self.next_event()
            if event == {"type": "control", "state": "yours"}:
                return
            time.sleep(0.1)
        raise AssertionError("control never came")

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
        assert ws.next_event(keep_free=True) == {"type": "control", "state": "free"}
        ws.take_control()
        ws.ws.send_text("loop on")
        cls.loop_reply = ws.next_reply()
        ws.ws.close()

    @classmethod
    def tearDownClass(cls):
        rc, out, err = cls.viewer.stop()
        cls.tmp.cleanup()
        assert rc == 0, err

    def test_command_line_errors(self):
        rec = os.path.join(self.tmp.name, "s.oni")
        cases = [(["nosuch.oni"], 3, "nosuch.oni"),
                 ([rec, "--record-dir", "/nonexistent"], 2, "--record-dir"),
                 ([rec, "--port", "70000"], 2, "--port"),
                 ([rec, "--port", str(self.viewer.port)], 1, "cannot listen")]
        for args, code, text in cases:
            with self.subTest(args=args):
                run = subprocess.run([os.environ["VERIVIRI_CLI"], "view", *args], cwd=self.tmp.name,
                                     capture_output=True, text=True, timeout=30)
                self.assertEqual(run.returncode, code, run.stderr)
                self.assertIn(text, run.stderr)

    def test_only_the_fixed_assets_are_served(self):
        cases = [("GET", "/", 200), ("GET", "/view.js", 200), ("GET", "/three.min.js", 200),
                 ("HEAD", "/view.css", 200), ("GET", "/OrbitControls.js", 200),
                 ("GET", "/s.oni", 404), ("GET", "/ws/x", 404), ("POST", "/", 405),
                 ("GET", "/%2e%2e/%2e%2e/etc/passwd", 404)]
        for method, path, code in cases:
            with self.subTest(path=path):
                self.assertEqual(http(self.viewer, method, path), code)

    def test_bad_commands_get_errors_and_change_nothing(self):
        self.assertEqual(self.loop_reply, {"type": "ok", "command": "loop on"})
        s = Session(WsClient(self.viewer))
        s.ws.send_text("pause")
        self.assertIn(s.next_reply()["message"], ("take control first",
                                                   "another browser has control"))
        s.take_control()
        s.ws.send_text("range 1 3")
        self.assertEqual(s.next_reply()["type"], "ok")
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
                event = s.next_reply()
                self.assertEqual(event["type"], "error", event)
        # A text command split over two frames is not taken either.
        s.ws.send_frame(1, b"pau", fin=False)
        s.ws.send_frame(0, b"se")
        self.assertEqual(s.next_reply()["type"], "error")
        after = s.next_frame()
        later = s.next_frame()
        self.assertEqual(after[1], before[1])  # range as set
        self.assertEqual(after[2] & 2, 0)  # not paused
        self.assertNotEqual(later[0], after[0])  # frames still coming
        s.ws.close()

    def test_one_browser_controls_until_it_leaves(self):
        a = Session(WsClient(self.viewer))
        b = Session(WsClient(self.viewer))
        a.take_control()
        b.wait_state("taken")
        for cmd in ("control", "pause", "release"):
            b.ws.send_text(cmd)
            self.assertEqual(b.next_reply()["message"], "another browser has control")
        self.assertEqual(b.next_frame()[2] & 2, 0)
        a.ws.close()  # leaving releases control
        b.wait_state("free")
        b.take_control()
        b.ws.close()

    def test_recordings_from_the_page_get_new_names_and_outlive_the_browser(self):
        names = []
        for _ in range(2):
            s = Session(WsClient(self.viewer))
            s.take_control()
            s.ws.send_text("record start")
            event = s.next_reply()
            self.assertEqual(event["type"], "recording", event)
            names.append(event["file"])
            self.assertEqual(s.next_reply()["type"], "ok")
            s.ws.send_text("record start")
            self.assertIn("already recording", s.next_reply()["message"])
            s.ws.close()  # the recording goes on without the browser
            time.sleep(0.5)
            s = Session(WsClient(self.viewer))
            s.take_control()
            s.ws.send_text("record stop")
            self.assertEqual(s.next_reply(), {"type": "recording", "file": None})
            self.assertEqual(s.next_reply()["type"], "ok")
            s.ws.send_text("record stop")
            self.assertEqual(s.next_reply()["message"], "not recording")
            s.ws.close()
        self.assertNotEqual(names[0], names[1])
        for name in names:  # in the viewer's current directory
            self.assertRegex(name, r"^view-\d{8}-\d{6}(-\d+)?\.oni$")
            self.assertGreater(os.path.getsize(os.path.join(self.tmp.name, name)), 100000)

    def test_a_browser_that_falls_behind_gets_the_newest_frame(self):
        s = Session(WsClient(self.viewer))
        s.ws.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        first = s.next_frame()[0]
        time.sleep(1.5)  # about 30 frames at 20 frames/s, read by nobody
        indices = [first] + [s.next_frame()[0] for _ in range(8)]
        steps = [(b - a) % 40 for a, b in zip(indices, indices[1:])]
        # A few frames were on their way already; then one jump to the newest (frames queued
        # for the browser would come one after another). Under a sanitizer the viewer makes
        # fewer frames a second, so the jump is asked to be only a few frames long.
        self.assertTrue(any(step >= 4 for step in steps), indices)
        self.assertLessEqual(steps.count(0), 0, indices)
        s.ws.close()

    def test_filters_from_the_page_change_the_frames(self):
        s = Session(WsClient(self.viewer))
        s.take_control()

        def frames_until(count_is):
            for _ in range(20):
                op, payload = s.ws.recv()
                if op == 2 and count_is(*invalid_pixels(payload)):
                    return True
            return False

        self.assertTrue(frames_until(lambda bad, n: bad == 0))
        # An amplitude floor above every pixel of the sample masks the whole image.
        s.ws.send_text("filter min-amp on 1000")
        self.assertTrue(frames_until(lambda bad, n: bad == n))
        s.ws.send_text("filter min-amp off")
        self.assertTrue(frames_until(lambda bad, n: bad == 0))
        s.ws.close()

    def test_foreign_origin_gets_nothing(self):
        host = "%s:%d" % (self.viewer.host, self.viewer.port)
        cases = [("http://evil.example", None), ("", None), ("null", None),
                 ("http://evil.example:%d" % self.viewer.port, "evil.example:%d" % self.viewer.port),
                 ("https://" + host, None), ("http://" + host + ".evil.example", None)]
        watcher = Session(WsClient(self.viewer))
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
        watcher.take_control()
        watcher.ws.close()


if __name__ == "__main__":
    unittest.main()
