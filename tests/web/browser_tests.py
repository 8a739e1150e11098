#!/usr/bin/python3
"""The Mevra page in a headless Chromium, driven by Selenium.

Run by web_tests (browser_test.cpp), which starts a real server and a
mevra-web for each case:  browser_tests.py CASE URL [SYNC_DIR]
Chromium is found on PATH (chromium) or in MEVRA_CHROMIUM, its driver on PATH
(chromedriver) or in MEVRA_CHROMEDRIVER.  Exit status 0 when the case holds.
"""
import json
import os
import shutil
import sys
import tempfile
import time
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver.support.ui import WebDriverWait

WAIT = 20


def find_program(setting, *names):
    path = os.environ.get(setting)
    if path:
        return path
    for name in names:
        found = shutil.which(name)
        if found:
            return found
    sys.exit(f"{names[0]} not found: install it or set {setting}")


class Browser:
    """A headless Chromium with a profile of its own, removed at the end."""

    def __init__(self, url, width=1280, height=900):
        self.profile = tempfile.mkdtemp(prefix="mevra-chromium-")
        options = webdriver.ChromeOptions()
        options.binary_location = find_program("MEVRA_CHROMIUM", "chromium", "chromium-browser")
        for arg in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                    "--disable-background-networking", "--disable-component-update",
                    "--disable-sync", "--autoplay-policy=no-user-gesture-required",
                    f"--user-data-dir={self.profile}", f"--window-size={width},{height}"):
            options.add_argument(arg)
        # Chromium refuses to run as root inside its sandbox.
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        service = Service(find_program("MEVRA_CHROMEDRIVER", "chromedriver"))
        self.driver = webdriver.Chrome(service=service, options=options)
        self.driver.get(url)
        self.until(lambda d: self.text("#link") == "connected", "the page connects")

    def close(self):
        if sys.exc_info()[0] is not None:
            shot = os.path.join(tempfile.gettempdir(), f"mevra-browser-{os.getpid()}-{id(self)}.png")
            self.driver.save_screenshot(shot)
            print(f"screenshot of the failure: {shot}", file=sys.stderr)
        try:
            self.driver.quit()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)

    # Parts of the page are drawn anew as events arrive: an element found a
    # moment ago may be gone, which is waited out like anything else.
    def until(self, condition, what, timeout=WAIT):
        WebDriverWait(self.driver, timeout, ignored_exceptions=(StaleElementReferenceException,)).until(
            lambda d: condition(d), message=what)

    def click(self, css):
        def press(d):
            self.find(css).click()
            return True
        self.until(press, f"{css} can be clicked")

    def find(self, css):
        return self.driver.find_element(By.CSS_SELECTOR, css)

    def all(self, css):
        return self.driver.find_elements(By.CSS_SELECTOR, css)

    # The text an element holds (a long title is cut short on the screen,
    # and Selenium's .text gives what is visible).
    def text(self, css):
        found = self.all(css)
        return found[0].get_attribute("textContent") if found else None

    def queue(self):
        return [(int(li.get_attribute("data-album")), int(li.get_attribute("data-track")))
                for li in self.all("#queue li[data-album]")]

    def queue_titles(self):
        return [li.find_element(By.CSS_SELECTOR, ".title").get_attribute("textContent")
                for li in self.all("#queue li[data-album]")]


def post(url, path, body=None):
    req = urllib.request.Request(url.rstrip("/") + path, data=json.dumps(body or {}).encode(),
                                 headers={"Content-Type": "application/json"}, method="POST")
    with urllib.request.urlopen(req, timeout=10) as res:
        return json.load(res)


def search_add_and_see_it_in_another_browser(url, sync):
    a, b = Browser(url), Browser(url, 390, 844)  # a desktop and a phone
    try:
        a.find("#search").send_keys("tone e3")
        a.until(lambda d: [e.get_attribute("textContent") for e in a.all("#result-tracks .title")] == ["Tone E3"],
                "the search finds one track as it is typed")
        a.click("#result-tracks li button[title='Add to the queue']")
        b.until(lambda d: b.queue_titles() == ["Tone E3"], "the other browser's queue shows it")
        # A whole album from the album view.
        a.find("#search").clear()
        a.find("#search").send_keys("fifths")
        a.until(lambda d: len(a.all("#result-albums a.open")) == 1, "the album is found")
        a.click("#result-albums a.open")
        a.until(lambda d: a.text("#album-title") == "Fifths", "the album view opens")
        a.click("#album-view button[title='Add the whole album to the queue']")
        b.until(lambda d: b.queue_titles() == ["Tone E3", "Tone D3", "Tone A3"], "the album follows")
    finally:
        a.close()
        b.close()


def reorder_seen_everywhere(url, sync):
    for track in (1, 2, 3):
        post(url, "/api/queue/add", {"album": 1, "track": track})
    a, b = Browser(url), Browser(url)
    try:
        a.until(lambda d: a.queue() == [(1, 1), (1, 2), (1, 3)], "the queue is shown")
        a.click("#queue li[data-track='3'] button[title='Move up']")
        b.until(lambda d: b.queue() == [(1, 1), (1, 3), (1, 2)], "a move shows in the other browser")
        b.click("#queue li[data-track='2'] button[title='Play next']")
        a.until(lambda d: a.queue() == [(1, 2), (1, 1), (1, 3)], "play next shows too")
        a.click("#queue li[data-track='1'] button[title='Remove']")
        b.until(lambda d: b.queue() == [(1, 2), (1, 3)], "and a removal")
    finally:
        a.close()
        b.close()


def skip_pause_and_keys(url, sync):
    for track in (1, 2, 3):
        post(url, "/api/queue/add", {"album": 1, "track": track})
    a, b = Browser(url), Browser(url)
    try:
        a.click("button[data-action='go']")
        b.until(lambda d: b.text("#now-title") == "Tone C3", "the first track plays everywhere")
        b.until(lambda d: b.text("#now-remaining").startswith("-0:"), "with its time left")
        # The page's own player plays the stream.
        a.click("#listen")
        a.until(lambda d: d.execute_script("return document.getElementById('player').currentTime") > 1.0,
                "the Listen button plays the Opus stream")
        # Space pauses, for every page.
        a.find("body").send_keys(" ")
        b.until(lambda d: b.text("#now-state") == "paused", "a pause shows in the other browser")
        a.find("body").send_keys(" ")
        b.until(lambda d: b.text("#now-state") == "playing", "and the resume")
        a.click("button[data-action='skip']")
        b.until(lambda d: b.text("#now-title") == "Tone E3", "a skip brings the next track")
        b.find("body").send_keys("n")
        a.until(lambda d: a.text("#now-title") == "Tone G3", "n skips too")
        b.find("body").send_keys("/")
        b.until(lambda d: d.switch_to.active_element.get_attribute("id") == "search", "/ goes to the search")
        post(url, "/api/stop")
    finally:
        a.close()
        b.close()


HOSTILE = '<script>__pwned=1</script><img src=x onerror=__pwned=2>'  # fits the 66 characters of a title


def catalogue_text_is_shown_as_text(url, sync):
    post(url, "/api/queue/add", {"album": 3, "track": 1})
    a = Browser(url)
    try:
        a.until(lambda d: len(a.all("#result-albums li")) == 3, "the albums are listed")
        a.until(lambda d: a.queue_titles() == [HOSTILE], "the queue shows the title as written")
        a.find("#search").send_keys("script")
        a.until(lambda d: [e.get_attribute("textContent") for e in a.all("#result-albums .title")] == [HOSTILE],
                "the search shows the title as written")
        a.click("#result-albums a.open")
        a.until(lambda d: a.text("#album-title") == HOSTILE, "so does the album view")
        assert a.text("#album-artist").startswith("<b>Bold</b> · album 3"), a.text("#album-artist")
        assert a.driver.execute_script("return window.__pwned === undefined"), "a script ran"
        assert not a.all("main img:not(.art), main b, main script"), "markup from the catalogue became elements"
    finally:
        a.close()


def says_when_the_server_is_gone(url, sync):
    a = Browser(url)
    try:
        open(os.path.join(sync, "stop"), "w").close()   # the test stops the server
        a.until(lambda d: a.text("#link") == "server not connected — retrying", "the page says so")
        open(os.path.join(sync, "start"), "w").close()  # and starts it again
        a.until(lambda d: a.text("#link") == "connected", "and says when it is back", 30)
        post(url, "/api/queue/add", {"album": 1, "track": 1})
        a.until(lambda d: a.queue_titles() == ["Tone C3"], "the page works again")
    finally:
        a.close()


CASES = {f.__name__: f for f in (search_add_and_see_it_in_another_browser, reorder_seen_everywhere,
                                 skip_pause_and_keys, catalogue_text_is_shown_as_text,
                                 says_when_the_server_is_gone)}

if __name__ == "__main__":
    case, url = sys.argv[1], sys.argv[2]
    sync = sys.argv[3] if len(sys.argv) > 3 else ""
    try:
        CASES[case](url, sync)
    except Exception as e:  # the reason, for the test's output
        print(f"{case}: {type(e).__name__}: {e}", file=sys.stderr)
        sys.exit(1)
    print(f"{case}: ok")
