"""The login-page guard in a real browser: headless Chromium, driven through chromedriver, signs in
to a guarded web endpoint through the devstack's virtual-host port and the tunnel, keeps its
session across a reload and loses it on sign-out."""

import base64
import hashlib
import hmac
import html
import http.server
import os
import shutil
import struct
import sys
import tempfile
import threading
import time
import unittest

from harness import wait_until
from test_gateway import GatewayTestBase, serve


def _import_selenium():
    """The selenium package, or None. Debian installs it for the system interpreter only; another
    interpreter of the same version can use it from there."""
    try:
        import selenium  # noqa: F401
    except ImportError:
        dist = "/usr/lib/python3/dist-packages"
        if not os.path.isdir(os.path.join(dist, "selenium")) or dist in sys.path:
            return None
        sys.path.append(dist)
        try:
            import selenium  # noqa: F401
        except ImportError:
            return None
    from selenium import webdriver
    return webdriver


webdriver = _import_selenium()
if webdriver is not None:
    from selenium.common.exceptions import StaleElementReferenceException, WebDriverException
    from selenium.webdriver.chrome.service import Service as ChromeService
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions as EC
    from selenium.webdriver.support.ui import WebDriverWait

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
CHROMEDRIVER = shutil.which("chromedriver")
ARTIFACTS = os.environ.get("PORTHOP_TEST_ARTIFACTS", "/tmp/porthop-e2e-artifacts")

HOST = "page.test"
USER = "carol"
PASSWORD = "horse-battery"
OTP_SECRET = "JBSWY3DPEHPK3PXP"  # Base32
OTP_PERIOD = 30
OTP_DIGITS = 6
WAIT = 60  # seconds for any one browser step; the sanitizer build answers slowly


# The colour of an element's text and of the first painted background behind it.
COLOURS_JS = """
const e = document.querySelector(arguments[0]);
let b = e;
while (b && getComputedStyle(b).backgroundColor === 'rgba(0, 0, 0, 0)') b = b.parentElement;
return [getComputedStyle(e).color, b ? getComputedStyle(b).backgroundColor : 'rgb(255, 255, 255)'];
"""


def contrast(colour_a, colour_b):
    """The WCAG contrast ratio of two CSS rgb()/rgba() colours (alpha ignored)."""
    def luminance(colour):
        channels = [int(v) / 255 for v in colour[colour.index("(") + 1:-1].split(",")[:3]]
        r, g, b = [c / 12.92 if c <= 0.03928 else ((c + 0.055) / 1.055) ** 2.4 for c in channels]
        return 0.2126 * r + 0.7152 * g + 0.0722 * b
    light, dark = sorted((luminance(colour_a), luminance(colour_b)), reverse=True)
    return (light + 0.05) / (dark + 0.05)


def totp(secret_b32, unix_time, period=OTP_PERIOD, digits=OTP_DIGITS, digest=hashlib.sha1):
    """The RFC 6238 code of a Base32 secret at a Unix time."""
    secret = secret_b32.strip().upper()
    key = base64.b32decode(secret + "=" * (-len(secret) % 8))
    mac = hmac.new(key, struct.pack(">Q", int(unix_time) // period), digest).digest()
    offset = mac[-1] & 0x0F
    value = struct.unpack(">I", mac[offset:offset + 4])[0] & 0x7FFFFFFF
    return str(value % 10 ** digits).zfill(digits)


def replaced(element):
    """A wait condition: `element` has left the page (a new document replaced it). Chromedriver
    reports a node of a document being replaced either as stale or as "does not belong to the
    document", depending on when it is asked; both mean the same here."""
    def check(_):
        try:
            element.is_enabled()
            return False
        except StaleElementReferenceException:
            return True
        except WebDriverException as e:
            if "does not belong to the document" in str(e):
                return True
            raise
    return check


class GuardedPage(http.server.BaseHTTPRequestHandler):
    """The local web service behind the guard: an HTML page naming the request, numbered so a
    reload that reached it shows a new number. Remembers every request it was sent but the
    browser's own icon requests."""
    protocol_version = "HTTP/1.1"
    seen = []
    lock = threading.Lock()

    def log_message(self, *args):
        pass

    def _answer(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length else b""
        if self.path == "/favicon.ico":
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with self.lock:
            self.seen.append((self.command, self.path, body))
            serial = len(self.seen)
        page = ("<!DOCTYPE html><html><head><title>Guarded page</title></head><body>"
                "<h1 id='served'>%s</h1><p id='serial'>%d</p></body></html>"
                % (html.escape(self.path), serial)).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Cache-Control", "no-store")
        self.send_header("Content-Length", str(len(page)))
        self.end_headers()
        self.wfile.write(page)

    do_GET = _answer
    do_POST = _answer


@unittest.skipIf(webdriver is None or not CHROMIUM or not CHROMEDRIVER,
                 "headless browser test needs chromium, chromium-driver and python3-selenium "
                 "(scripts/setup.sh installs them)")
class LoginPageInBrowserTest(GatewayTestBase):
    @classmethod
    def setUpClass(cls):
        cls.page_service = serve(GuardedPage)
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.page_service.shutdown()

    @classmethod
    def endpoints(cls):
        return {
            "web": {"type": "http", "enabled": True,
                    "wan": {"subDomain": "", "domain": "web.test", "prefix": ""},
                    "lan": {"address": cls.service_url()}},
            "page": {"type": "http", "enabled": True,
                     "wan": {"subDomain": "", "domain": HOST, "prefix": "",
                             "authEnabled": True, "authProviderName": "totp-page"},
                     "lan": {"address": "http://127.0.0.1:%d"
                                        % cls.page_service.server_address[1]}},
        }

    @classmethod
    def agent_record(cls, endpoints=None):
        record = super().agent_record(endpoints)
        record["authProviders"]["totp-page"] = {
            "provider": "auth_page", "enabled": True,
            "config": {"username": USER, "password": PASSWORD,
                       "cookie": {"secret": "browser-cookie-key-42", "validity": "1h"},
                       "otp": {"enabled": True, "algorithm": 0, "digits": OTP_DIGITS,
                               "period": OTP_PERIOD, "secret": OTP_SECRET}}}
        return record

    def setUp(self):
        super().setUp()
        with GuardedPage.lock:
            GuardedPage.seen.clear()
        self.browser = self.open_browser()

    def open_browser(self):
        profile = tempfile.mkdtemp(prefix="chromium-")
        self.addCleanup(shutil.rmtree, profile, True)
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for arg in (
                "--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                "--window-size=1024,900", "--user-data-dir=" + profile,
                # The guarded host name leads to the virtual-host port on loopback; every other
                # name (the login page's CDN stylesheet among them) resolves to nothing, so the
                # browser reaches no other machine.
                "--host-resolver-rules=MAP %s 127.0.0.1, MAP * ~NOTFOUND, EXCLUDE localhost"
                % HOST,
                "--no-proxy-server", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--disable-default-apps",
                "--disable-extensions", "--no-first-run", "--no-default-browser-check",
                "--dns-prefetch-disable", "--metrics-recording-only",
                "--disable-features=HttpsUpgrades,HttpsFirstBalancedModeAutoEnable,"
                "PasswordLeakDetection,OptimizationHints,MediaRouter,Translate"):
            options.add_argument(arg)
        options.add_experimental_option("prefs", {"credentials_enable_service": False,
                                                  "profile.password_manager_enabled": False})
        service = ChromeService(executable_path=CHROMEDRIVER,
                                log_path=os.path.join(self.home.path, "chromedriver.log"))
        browser = webdriver.Chrome(service=service, options=options)
        self.addCleanup(browser.quit)
        browser.set_page_load_timeout(WAIT)
        return browser

    def url(self, path):
        return "http://%s:%d%s" % (HOST, self.vhost_port, path)

    def wait(self, condition, what):
        return WebDriverWait(self.browser, WAIT).until(condition, "timed out waiting for " + what)

    def login_form(self):
        """The login page's form fields, once the page is there."""
        self.wait(EC.presence_of_element_located((By.NAME, "phx-username")), "the login page")
        self.assertEqual(self.browser.title, "Authentication Required")
        return (self.browser.find_element(By.NAME, "phx-username"),
                self.browser.find_element(By.NAME, "phx-password"),
                self.browser.find_element(By.CSS_SELECTOR, "button[type=submit]"))

    def submit(self, username, password):
        user_field, password_field, button = self.login_form()
        user_field.send_keys(username)
        password_field.send_keys(password)
        button.click()
        self.wait(replaced(button), "the answer to the login form")

    def current_code(self):
        """The code of the current time step, taken early enough in the step to be sent in it."""
        def early():
            now = time.time()
            return OTP_PERIOD - now % OTP_PERIOD > 10 and totp(OTP_SECRET, now)
        return wait_until(early, OTP_PERIOD, "the start of a time step", interval=0.2)

    def served(self):
        with GuardedPage.lock:
            return list(GuardedPage.seen)

    def screenshot(self, name):
        os.makedirs(ARTIFACTS, exist_ok=True)
        path = os.path.join(ARTIFACTS, name)
        self.assertTrue(self.browser.save_screenshot(path), path)
        print("\n  screenshot: " + path, flush=True)
        return path

    def test_sign_in_reload_and_sign_out(self):
        # The code helper agrees with RFC 6238's own example (SHA-1, 8 digits, T = 59).
        self.assertEqual(totp(base64.b32encode(b"12345678901234567890").decode(), 59,
                              digits=8), "94287082")
        target = "/some/page?x=1&y=a%20b"

        # A guarded page asked for without a session: the login page, the service not reached.
        self.browser.get(self.url(target))
        _, password_field, _ = self.login_form()
        self.assertEqual(password_field.get_attribute("placeholder"), "password + otp")
        hidden = self.browser.find_element(By.NAME, "redirectUrl").get_attribute("value")
        self.assertEqual(base64.b64decode(hidden).decode(), target)
        self.assertEqual(self.browser.find_elements(By.ID, "phx-invalid-credentials"), [])
        self.screenshot("login-page.png")
        # Readable as it is, without the stylesheet from the CDN (which this browser cannot reach).
        for selector in ("h1", "label[for=phx-username]", "label[for=phx-password]"):
            text, background = self.browser.execute_script(COLOURS_JS, selector)
            self.assertGreaterEqual(contrast(text, background), 4.5,
                                    "%s: %s on %s" % (selector, text, background))

        # Refused: a wrong password with the right code, a stale code, a code that is not one.
        code = self.current_code()
        stale = totp(OTP_SECRET, time.time() - OTP_PERIOD)
        for name, password in (("wrong password", "horse-batterz" + code),
                               ("code of the previous step", PASSWORD + stale),
                               ("password without a code", PASSWORD)):
            with self.subTest(name):
                self.submit(USER, password)
                self.wait(EC.presence_of_element_located((By.ID, "phx-invalid-credentials")),
                          "the error line")
                self.assertIn("Invalid login credentials.",
                              self.browser.find_element(By.TAG_NAME, "body").text)
                self.assertIsNone(self.browser.get_cookie("_phx_auth"))
        self.screenshot("login-refused.png")
        self.assertEqual(self.served(), [])

        # Accepted: back on the page first asked for, path and query as they were.
        self.submit(USER, PASSWORD + self.current_code())
        self.wait(EC.presence_of_element_located((By.ID, "served")), "the guarded page")
        self.assertEqual(self.browser.current_url, self.url(target))
        self.assertEqual(self.browser.find_element(By.ID, "served").text, target)
        cookie = self.browser.get_cookie("_phx_auth")
        self.assertIsNotNone(cookie)
        self.assertTrue(cookie["httpOnly"], cookie)
        self.assertEqual(cookie["path"], "/")
        self.assertFalse(cookie["secure"], cookie)
        # Expires about an hour from now (the provider's validity).
        self.assertAlmostEqual(cookie["expiry"], time.time() + 3600, delta=300)
        # Script on the page cannot read the session.
        self.assertNotIn("_phx_auth", self.browser.execute_script("return document.cookie"))
        # The form went no further than the guard: the service saw one plain GET.
        self.assertEqual(self.served(), [("GET", target, b"")])
        self.screenshot("signed-in.png")

        # A reload reaches the service again without asking.
        self.browser.refresh()
        self.wait(lambda b: b.find_element(By.ID, "serial").text == "2", "the reloaded page")
        self.assertEqual(self.browser.find_elements(By.NAME, "phx-username"), [])
        # Another page of the same host shares the session.
        self.browser.get(self.url("/other"))
        self.assertEqual(self.browser.find_element(By.ID, "served").text, "/other")

        # Sign-out clears the cookie and lands on the login page of "/".
        self.browser.get(self.url("/phx_auth/sign_out"))
        self.wait(EC.url_to_be(self.url("/")), "the redirect after sign-out")
        self.login_form()
        self.assertIsNone(self.browser.get_cookie("_phx_auth"))
        # The next visit is asked again, and the service is not reached.
        self.browser.get(self.url(target))
        self.login_form()
        hidden = self.browser.find_element(By.NAME, "redirectUrl").get_attribute("value")
        self.assertEqual(base64.b64decode(hidden).decode(), target)
        self.assertEqual(len(self.served()), 3)


if __name__ == "__main__":
    unittest.main()
