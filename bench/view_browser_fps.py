#!/usr/bin/python3
"""Frames per second that `veriviri view` delivers to one headless Chromium (run by hand).

Makes a sample recording (320 x 240, 20 fps, distance, gray and points in every frame), serves
it with `veriviri view --port 0`, opens the page and counts over a few seconds the frames the
page received and drew, the frames it never drew (skipped) and the mean time from a frame's
arrival to its drawing. The goal is the recording's full rate with nothing skipped. Headless
Chromium has only a software rasteriser for WebGL, so the page draws the points with its canvas
renderer; `--cloud webgl` measures the WebGL renderer instead.

  unshare -rn sh -c 'ip link set lo up; /usr/bin/python3 bench/view_browser_fps.py \\
      --cli build/tools/cli/veriviri --samplegen build/tools/samplegen/veriviri_samplegen'
"""
import argparse
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "view"))
from viewer_proc import Viewer, make_recording  # noqa: E402
from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cli", required=True)
    ap.add_argument("--samplegen", required=True)
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--cloud", choices=("auto", "webgl", "canvas"), default="auto")
    args = ap.parse_args()
    os.environ["VERIVIRI_CLI"] = os.path.abspath(args.cli)
    os.environ["VERIVIRI_SAMPLEGEN"] = os.path.abspath(args.samplegen)
    with tempfile.TemporaryDirectory() as tmp:
        rec = os.path.join(tmp, "s.oni")
        make_recording(rec, int(20 * (args.seconds + 10)))
        opts = webdriver.ChromeOptions()
        opts.binary_location = "/usr/bin/chromium"
        for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--use-gl=swiftshader",
                  "--enable-unsafe-swiftshader", "--window-size=1280,860"):
            opts.add_argument(a)
        with Viewer(rec, tmp) as viewer:
            driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
            try:
                driver.get(viewer.url + ("" if args.cloud == "auto" else "?cloud=" + args.cloud))
                js = driver.execute_script
                while not js("return window.viewer && window.viewer.frames > 5"):
                    time.sleep(0.1)
                grab = ("const v = window.viewer; return [v.received, v.frames, v.skipped, "
                        "v.delayMs, v.drawMs];")
                kind = js("return window.viewer.cloudRenderer")
                r0, d0, s0, l0, w0 = js(grab)
                t0 = time.time()
                time.sleep(args.seconds)
                r1, d1, s1, l1, w1 = js(grab)
                dt = time.time() - t0
            finally:
                driver.quit()
    drawn = d1 - d0
    print("received %.1f frames/s, drawn %.1f frames/s, skipped %d, arrival to drawing %.1f ms, "
          "drawing %.1f ms per frame (over %.1f s; the recording runs at 20 frames/s; points "
          "drawn by the %s renderer)"
          % ((r1 - r0) / dt, drawn / dt, s1 - s0, (l1 - l0) / max(drawn, 1),
             (w1 - w0) / max(drawn, 1), dt, kind))


if __name__ == "__main__":
    main()
