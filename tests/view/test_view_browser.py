"""The viewer's page in headless Chromium: frames arrive, the status line advances, the 3-D view
draws (with the page's own point renderer, as Chromium renders WebGL in software here, and
alike with WebGL), hovering a pixel shows the library's distance and point for it, pause holds
the frame and seek moves it. A screenshot of the page is kept in the build tree
(view_page.png)."""
import math
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from viewer_proc import Viewer, make_recording

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
except ImportError:
    webdriver = None

CHROMIUM = "/usr/bin/chromium"
DRIVER = "/usr/bin/chromedriver"


def wait_for(fn, timeout=15.0, what="condition"):
    end = time.time() + timeout
    while time.time() < end:
        value = fn()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def pcd_point(path, col, row):
    """x, y, z of pixel (col, row) of an organised binary PCD written by `veriviri export`."""
    with open(path, "rb") as f:
        data = f.read()
    head_end = data.index(b"DATA binary\n") + len(b"DATA binary\n")
    width = int(data.split(b"WIDTH ")[1].split(b"\n")[0])
    return struct.unpack_from("<fff", data, head_end + 16 * (row * width + col))


class ViewBrowserTest(unittest.TestCase):
    def test_page_shows_live_frames_hover_pause_and_seek(self):
        tmp = tempfile.mkdtemp()
        try:
            self.run_page(tmp)
        finally:
            shutil.rmtree(tmp)

    def run_page(self, tmp):
        rec = os.path.join(tmp, "s.oni")
        make_recording(rec, 200)
        opts = webdriver.ChromeOptions()
        opts.binary_location = CHROMIUM
        for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--use-gl=swiftshader",
                  "--enable-unsafe-swiftshader", "--window-size=1280,860",
                  "--disable-dev-shm-usage", "--no-proxy-server"):
            opts.add_argument(a)
        with Viewer(rec, tmp) as viewer:
            driver = webdriver.Chrome(service=Service(DRIVER), options=opts)
            try:
                self.check_page(driver, viewer, tmp, rec)
            finally:
                driver.quit()
            rc, _, err = viewer.stop()
            self.assertEqual(rc, 0, err)

    def check_page(self, driver, viewer, tmp, rec):
        js = driver.execute_script
        driver.get(viewer.url)
        wait_for(lambda: js("return window.viewer && window.viewer.frames") > 2, what="frames")
        status = driver.find_element(By.ID, "status")
        first = int(status.get_attribute("data-frame"))
        wait_for(lambda: int(status.get_attribute("data-frame")) >= first + 5, what="advance")
        self.assertRegex(status.text, r"frame \d+ / 199 · [\d.]+ fps · dropped \d+ · errors \d+")
        self.assertIn("°C", status.text)
        wait_for(lambda: js("return window.viewer.litPixels()") > 500, what="3-D points")
        # Without a GPU the page draws the points itself, pixel for pixel as WebGL draws them.
        self.assertEqual(js("return window.viewer.cloudRenderer"), "canvas")
        same = js("return window.viewer.compareRenderers()")
        if same["webgl"]:
            self.assertGreater(same["lit"], 500)
            # 0.999 here; a flipped image gives 0.22, one shifted by two pixels 0.85.
            self.assertGreater(same["agree"], 0.99, same)

        driver.find_element(By.ID, "control").click()
        wait_for(lambda: js("return window.viewer.control") == "yours", what="control")
        driver.find_element(By.ID, "pause").click()
        wait_for(lambda: js("return window.viewer.paused"), what="pause")
        # Frames already on their way when the pause was acknowledged may still be drawn (a slow
        # machine or a sanitizer build); then the index holds.
        def settled():
            before = status.get_attribute("data-frame")
            time.sleep(0.8)
            return status.get_attribute("data-frame") == before
        wait_for(settled, what="pause holds the frame")
        held = int(status.get_attribute("data-frame"))
        time.sleep(0.8)
        self.assertEqual(int(status.get_attribute("data-frame")), held)

        box = driver.find_element(By.ID, "seek-frame")
        box.clear()
        box.send_keys("7")
        driver.find_element(By.ID, "seek").click()
        wait_for(lambda: status.get_attribute("data-frame") == "7", what="seek")

        # Hover near pixel (200, 90) of the distance image (offsets from its centre).
        canvas = driver.find_element(By.ID, "dist")
        ActionChains(driver).move_to_element_with_offset(canvas, 200 - 160, 90 - 120).perform()
        hover = driver.find_element(By.ID, "hover")
        wait_for(lambda: hover.get_attribute("data-frame") == "7", what="hover")
        col, row = int(hover.get_attribute("data-col")), int(hover.get_attribute("data-row"))
        self.assertLessEqual(abs(col - 200) + abs(row - 90), 2)
        shown_mm = int(hover.get_attribute("data-mm"))
        out = os.path.join(tmp, "export")
        subprocess.run([os.environ["VERIVIRI_CLI"], "export", rec, "-o", out, "--pcd", "--organized",
                        "--range", "0:59.9", "-n", "8"], check=True, stdout=subprocess.DEVNULL)
        x, y, z = pcd_point(os.path.join(out, "frame_000007.pcd"), col, row)
        dist = math.sqrt(x * x + y * y + z * z)
        self.assertAlmostEqual(shown_mm / 1000.0, dist, delta=0.0006)
        self.assertIn("%.3f m" % (shown_mm / 1000.0), hover.text)
        self.assertIn("point (%.3f, %.3f, %.3f) m" % (x, y, z), hover.text)

        driver.save_screenshot(os.path.join(os.environ.get("VIEW_ARTIFACTS", tmp),
                                            "view_page.png"))


def missing():
    if webdriver is None:
        return "python3-selenium is not installed"
    for path in (CHROMIUM, DRIVER):
        if not os.access(path, os.X_OK):
            return path + " is not installed"
    return None


if __name__ == "__main__":
    why = missing()
    if why:
        print("skipped: " + why + " (Debian packages chromium, chromium-driver, python3-selenium)")
        sys.exit(77)
    unittest.main()
