#!/usr/bin/python3
"""The Mevra page in a headless Chromium, driven by Selenium.

Run by web_tests (browser_test.cpp), which starts a real server and a
mevra-web for each case:  browser_tests.py CASE URL [SYNC_DIR]
Chromium is found on PATH (chromium) or in MEVRA_CHROMIUM, its driver on PATH
(chromedriver) or in MEVRA_CHROMEDRIVER.  Exit status 0 when the case holds.
"""
import json
import os
import re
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

    def __init__(self, url, width=1280, height=900, dark=False, connected=True):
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
        if width < 500:
            # Headless windows are no narrower than 500 px: a phone's screen is emulated.
            self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
                "width": width, "height": height, "deviceScaleFactor": 2, "mobile": True})
        if dark:
            self.driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {
                "features": [{"name": "prefers-color-scheme", "value": "dark"}]})
        self.driver.get(url)
        if connected:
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


    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def view(self, name):
        """A phone shows one view at a time, chosen in the bar at the bottom."""
        self.click(f"nav.tabs button[data-view='{name}']")
        self.until(lambda d: self.js("return document.body.dataset.view") == name, f"the {name} view shows")


# What a phone must not have: anything reaching past the screen's edge, and
# a control smaller than a thumb (44 x 44 CSS pixels).  Only what is shown
# counts.
FIT_CHECK = """
const vw = document.documentElement.clientWidth, out = [];
if (document.documentElement.scrollWidth > vw) out.push(`the page is ${document.documentElement.scrollWidth} px wide`);
const shown = (e) => { const r = e.getBoundingClientRect(); return r.width > 0 && r.height > 0 && getComputedStyle(e).visibility !== 'hidden'; };
const name = (e) => `${e.tagName.toLowerCase()}${e.id ? '#' + e.id : ''}.${e.className}` +
                    ` "${(e.getAttribute('title') || e.textContent || '').trim().slice(0, 30)}"`;
for (const e of document.querySelectorAll('header *, main *, nav *')) {
  if (!shown(e)) continue;
  const r = e.getBoundingClientRect();
  if (r.left < -0.5 || r.right > vw + 0.5) out.push(`${name(e)} runs from ${Math.round(r.left)} to ${Math.round(r.right)}`);
}
for (const e of document.querySelectorAll('button, select, input, a.open, textarea')) {
  if (!shown(e)) continue;
  const r = e.getBoundingClientRect();
  if (r.width < 43.5 || r.height < 43.5) out.push(`${name(e)} is ${Math.round(r.width)}x${Math.round(r.height)}`);
}
return out;
"""

# A title may wrap, to two lines at most.
TITLE_LINES = """
return [...document.querySelectorAll(arguments[0])].filter((e) => e.getBoundingClientRect().height > 0)
  .map((e) => Math.round(e.getBoundingClientRect().height / parseFloat(getComputedStyle(e).lineHeight)));
"""


def fits(browser, what):
    faults = browser.js(FIT_CHECK)
    assert not faults, f"{what}: " + "; ".join(faults[:8])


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


def phone_views_fit_a_thumb(url, sync):
    for track in (1, 2, 3):
        post(url, "/api/queue/add", {"album": 1, "track": track})
    post(url, "/api/queue/add", {"album": 4, "track": 2})
    # The narrowest and the widest phones look; the usual one also acts.
    for width, height in ((390, 844), (360, 740), (430, 932)):
        phone_views(url, width, height, act=width == 390)


def phone_views(url, width, height, act):
    a = Browser(url, width, height)
    at = f"at {width} px"
    try:
        a.until(lambda d: len(a.queue()) == (4 if act else 5), "the queue is known")
        a.until(lambda d: a.js("return document.querySelector('#now-art').complete"), "the art is loaded")
        fits(a, f"the first view {at}")

        a.view("library")
        a.until(lambda d: len(a.all("#result-albums li")) == 4, "the album grid")
        a.until(lambda d: a.js("return [...document.querySelectorAll('#result-albums img.art')]"
                               ".every((i) => i.complete && i.naturalWidth > 0)"), "every album has its art")
        fits(a, f"the album grid {at}")
        a.find("#search").send_keys("movement")
        a.until(lambda d: len(a.all("#result-tracks li")) == 2, "the search finds the long titles")
        fits(a, f"the search {at}")
        assert max(a.js(TITLE_LINES, "#result-tracks .title")) <= 2, "a title runs past two lines"

        a.find("#search").clear()
        a.find("#search").send_keys("symphonic")
        a.until(lambda d: len(a.all("#result-albums a.open")) == 1, "the album is found")
        a.click("#result-albums a.open")
        a.until(lambda d: a.text("#album-title") == LONG_ALBUM, "the album view opens")
        fits(a, f"the album view {at}")
        titles = a.js(TITLE_LINES, "#album-tracks .title")
        assert titles and max(titles) <= 2, f"album titles take {titles} lines"
        widths = a.js("return [...document.querySelectorAll('#album-tracks .title')].map((e) => e.getBoundingClientRect().width)")
        assert min(widths) > width / 2, f"the titles get the room: {widths}"
        # A row's actions open under it, still a thumb wide, and still on the screen.
        a.click("#album-tracks li[data-track='1'] button.more")
        a.until(lambda d: a.find("#album-tracks li[data-track='1'] select").is_displayed(), "the row opens")
        fits(a, f"an album row opened {at}")
        if act:
            a.click("#album-tracks li[data-track='1'] button[title='Add to the queue']")
            a.until(lambda d: len(a.queue()) == 5, "a thumb adds the track")

        a.view("queue")
        fits(a, f"the queue {at}")
        assert max(a.js(TITLE_LINES, "#queue .title")) <= 2, "a queue title runs past two lines"
        subs = a.js(TITLE_LINES, "#queue .sub")
        assert max(subs) <= 1, f"the queue's subtitles take {subs} lines"
        a.click("#queue li[data-track='3'] button.more")
        if act:
            a.click("#queue li[data-track='3'] button[title='Move up']")
            a.until(lambda d: a.queue()[1] == (1, 3), "a thumb moves a track up")
        fits(a, f"a queue row opened {at}")

        a.view("drive")
        a.until(lambda d: "2 tracks" in (a.text("#disc") or ""), "the drive counts the disc's tracks")
        a.until(lambda d: "lookup failed" in (a.text("#disc-lookup") or ""), "and says the lookup failed")
        fits(a, f"the drive {at}")
        a.view("more")
        fits(a, f"the playlists, the mode and the settings {at}")
    finally:
        a.close()


def art_pause_volume_and_the_lock_screen(url, sync):
    for track in (1, 2, 3):
        post(url, "/api/queue/add", {"album": 1, "track": track})
    a = Browser(url, 390, 844)
    try:
        a.click("button[data-action='go']")
        a.until(lambda d: a.text("#now-title") == "Tone C3", "the first track plays")
        # The time left is shown from the first report on, in the one form of every time.
        a.until(lambda d: re.fullmatch(r"-0:[0-5]\d", a.text("#now-remaining") or ""), "the time left")
        durations = [e.get_attribute("textContent") for e in a.all("#queue .dur")]
        assert durations and all(re.fullmatch(r"\d+:\d\d", t) and not t.startswith("00") for t in durations), durations
        a.until(lambda d: a.js("const i = document.querySelector('#now-art');"
                               "return i.complete && i.naturalWidth > 0 && i.src.endsWith('/api/art/1')"), "its art")
        # The lock screen and the notification tell what plays.
        meta = lambda: a.js("const m = navigator.mediaSession.metadata;"
                            "return m && {title: m.title, artist: m.artist, album: m.album, art: m.artwork[0].src}")
        a.until(lambda d: (meta() or {}).get("title") == "Tone C3", "the media session holds the track")
        m = meta()
        assert m["artist"] == "Demo Ensemble" and m["album"] == "Tones in C", m
        assert m["art"].endswith("/api/art/1"), m
        # Pause turns into Resume, here and on the lock screen.
        a.click("#pause")
        a.until(lambda d: a.text("#pause .label") == "Resume", "Pause turns into Resume")
        assert a.js("return navigator.mediaSession.playbackState") == "paused"
        assert a.text("#now-state") == "paused"
        a.click("#pause")
        a.until(lambda d: a.text("#pause .label") == "Pause", "and back")
        a.until(lambda d: a.js("return navigator.mediaSession.playbackState") == "playing", "playing again")
        # The volume slider moves the server's volume, where the server has one.
        if get(url, "/api/state")["volume_control"]:
            a.js("const v = document.querySelector('#volume'); v.value = 37; v.dispatchEvent(new Event('input'))")
            a.until(lambda d: get(url, "/api/state")["volume"] == 37, "the server's volume follows the slider")
        else:
            assert a.find("#volume").get_attribute("disabled") is not None, "a slider that cannot work is disabled"
        a.click("button[data-action='skip']")
        a.until(lambda d: (meta() or {}).get("title") == "Tone E3", "the lock screen follows a skip")
        # Once the server is gone nothing is shown playing.
        open(os.path.join(sync, "stop"), "w").close()
        a.until(lambda d: a.text("#now-state") == "stopped", "the page says stopped")
        assert a.text("#now-title") == "Nothing playing"
        assert a.js("return navigator.mediaSession.metadata") is None
    finally:
        a.close()


def installable_with_a_theme_that_follows_the_system(url, sync):
    a = Browser(url, 390, 844, dark=True)
    try:
        manifest = get(url, "/manifest.webmanifest")
        assert manifest["display"] == "standalone" and manifest["start_url"], manifest
        sizes = {i["sizes"] for i in manifest["icons"]}
        assert {"192x192", "512x512"} <= sizes, sizes
        for icon in manifest["icons"]:
            with urllib.request.urlopen(url.rstrip("/") + "/" + icon["src"], timeout=10) as res:
                assert res.status == 200 and res.headers["Content-Type"] == icon["type"], icon
        assert a.js("return document.querySelector('link[rel=manifest]').href").endswith("/manifest.webmanifest")
        script = a.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "navigator.serviceWorker.ready.then((r) => done(r.active.scriptURL), (e) => done(String(e)));")
        assert script.endswith("/sw.js"), script
        # The shell is kept.
        kept = a.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "caches.keys().then(async (names) => { const c = await caches.open(names[0]);"
            "done((await c.keys()).map((r) => new URL(r.url).pathname)); });")
        assert {"/app.js", "/style.css", "/index.html"} <= set(kept), kept

        background = lambda: a.js("return getComputedStyle(document.body).backgroundColor")
        assert background() == "rgb(18, 21, 27)", f"dark as the system is: {background()}"
        a.click("#theme")   # as the system, then dark, then light
        a.click("#theme")
        a.until(lambda d: background() == "rgb(244, 245, 247)", "the switch makes it light")
        a.driver.refresh()
        a.until(lambda d: a.text("#link") == "connected", "the page connects again")
        assert background() == "rgb(244, 245, 247)", "the choice is kept"
    finally:
        a.close()


def asks_the_pin_once(url, sync):
    a = Browser(url, 390, 844, connected=False)
    try:
        a.until(lambda d: a.js("return document.querySelector('#pin-dialog').open"), "the page asks for the PIN")
        fits(a, "the PIN dialog")
        a.find("#pin-input").send_keys("1111\n")
        a.until(lambda d: a.text("#toast") == "that is not the PIN", "a wrong PIN is told")
        a.find("#pin-input").send_keys("4711\n")
        a.until(lambda d: a.text("#link") == "connected", "the right one lets it in")
        a.driver.refresh()
        a.until(lambda d: a.text("#link") == "connected", "the browser keeps it")
        assert not a.js("return document.querySelector('#pin-dialog').open")
        a.click("button[data-action='go']")
        a.until(lambda d: a.text("#toast") is not None, "and it steers")
    finally:
        a.close()


def a_guest_may_only_queue(url, sync):
    g = Browser(url, 390, 844)
    try:
        assert g.text("#role") == "guest" and g.find("#role").is_displayed()
        assert not g.find("#now .transport").is_displayed(), "a guest sees no transport"
        g.view("library")
        g.find("#search").send_keys("tone g3")
        g.until(lambda d: len(g.all("#result-tracks li")) == 1, "a guest may search")
        shown = [b.get_attribute("title") for b in g.all("#result-tracks button, #result-tracks select") if b.is_displayed()]
        assert shown == ["Add to the queue"], shown
        g.click("#result-tracks button[title='Add to the queue']")
        g.until(lambda d: g.queue() == [(1, 3)], "and queue")
        fits(g, "the guest's search")
        # What the page hides, the gateway refuses.
        status = g.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "fetch('/api/skip', {method: 'POST', headers: {'Content-Type': 'application/json'}, body: '{}'})"
            ".then((r) => done(r.status));")
        assert status == 403, status
        # The PIN makes the guest the host.
        g.view("more")
        g.click("#pin-open")
        g.find("#pin-input").send_keys("4711\n")
        g.until(lambda d: g.find("#now .transport").get_attribute("hidden") is None and
                not g.find("#role").is_displayed(), "the PIN gives the whole page")
    finally:
        g.close()


LONG_ALBUM = "Symphonic Variations on a Theme That Never Ends, Live"


def get(url, path):
    with urllib.request.urlopen(url.rstrip("/") + path, timeout=10) as res:
        return json.load(res)


CASES = {f.__name__: f for f in (search_add_and_see_it_in_another_browser, reorder_seen_everywhere,
                                 skip_pause_and_keys, catalogue_text_is_shown_as_text,
                                 says_when_the_server_is_gone, phone_views_fit_a_thumb,
                                 art_pause_volume_and_the_lock_screen,
                                 installable_with_a_theme_that_follows_the_system,
                                 asks_the_pin_once, a_guest_may_only_queue)}

if __name__ == "__main__":
    case, url = sys.argv[1], sys.argv[2]
    sync = sys.argv[3] if len(sys.argv) > 3 else ""
    try:
        CASES[case](url, sync)
    except Exception as e:  # the reason, for the test's output
        print(f"{case}: {type(e).__name__}: {e}", file=sys.stderr)
        sys.exit(1)
    print(f"{case}: ok")
