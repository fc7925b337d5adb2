"""The panel in a real browser: Debian's headless Chromium driven through chromium-driver and
selenium, against a simulator; the board-control socket is the witness of what a click did."""
import http.server
import os
import re
import shutil
import tempfile
import threading

import pytest
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

from conftest import board, run, wait_until
from panel_client import PanelServer

WAIT_S = 10.0  # an upper bound for the page to follow; the panel itself pushes within 1 s
CHROMIUM_FLAGS = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update",
                  "--disable-sync", "--window-size=1280,1500"]


def _program(setting, name):
    path = os.environ.get(setting) or shutil.which(name)
    assert path, "no %s (install chromium and chromium-driver, or set %s)" % (name, setting)
    return path


@pytest.fixture(scope="module")
def sim(sims, tmp_path_factory):
    trace = tmp_path_factory.mktemp("trace") / "trace.log"
    return sims.start("browser-sim", "512347", extra=["--trace", str(trace)])


@pytest.fixture(scope="module")
def panel(sim):
    server = PanelServer(sim.serial)
    yield server
    assert server.stop() == 0


@pytest.fixture(scope="module")
def browser():
    profile = tempfile.mkdtemp(prefix="tessarin-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = _program("TESSARIN_CHROMIUM", "chromium")
    for flag in CHROMIUM_FLAGS + ["--user-data-dir=" + profile]:
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(
        service=Service(_program("TESSARIN_CHROMEDRIVER", "chromedriver")), options=options)
    try:
        yield driver
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


@pytest.fixture(scope="module")
def page(browser, panel, sim):
    browser.get(panel.url)
    WebDriverWait(browser, WAIT_S).until(
        lambda d: "TESSARIN-%s" % sim.serial in d.find_element(By.ID, "identity").text)
    return browser


def pressed(page, element_id):
    return page.find_element(By.ID, element_id).get_attribute("aria-pressed") == "true"


def shown_on(page, element_id):
    """A switch's state as the text beside its button shows it ("Power: on")."""
    button = page.find_element(By.ID, element_id)
    state = button.find_element(By.XPATH, "following-sibling::span").text
    return state.endswith(": on")


def press(page, *keys):
    """Keys as the user types them, to whatever has the focus."""
    ActionChains(page).send_keys(*keys).perform()


def until(page, condition):
    WebDriverWait(page, WAIT_S).until(lambda d: condition())


def test_page_loads_without_console_errors(page):
    until(page, lambda: page.find_element(By.ID, "link").text == "live")
    until(page, lambda: page.find_element(By.ID, "trace").text.strip() != "")
    errors = [e for e in page.get_log("browser") if e["level"] in ("SEVERE", "ERROR")]
    assert errors == []


def test_port_switched_over_scpi_turns_on_in_the_page(page, sim):
    with sim.scpi() as scpi:
        scpi.write("PORT3 ON")
        assert scpi.query("PORT3?") == "1"
    until(page, lambda: shown_on(page, "port-3-power"))
    # the button says what a click does; the state is beside it
    assert page.find_element(By.ID, "port-3-power").text == "Switch off"
    assert page.find_element(By.CSS_SELECTOR, "#port-3 .power-state").text == "Power: on"
    assert page.find_element(By.ID, "port-2-power").text == "Switch on"


def test_a_click_switches_the_port_on_the_device(page, sim):
    page.find_element(By.ID, "port-4-power").click()
    wait_until(lambda: board(sim)["ports"][3]["power"], timeout=WAIT_S)
    until(page, lambda: shown_on(page, "port-4-power") and shown_on(page, "port-4-data"))
    page.find_element(By.ID, "port-4-data").click()
    wait_until(lambda: not board(sim)["ports"][3]["data"], timeout=WAIT_S)


def test_an_injected_overcurrent_shows(page, sim):
    with sim.control() as ctl:
        ctl.ok("overcurrent", port=2, active=True)
    item = page.find_element(By.ID, "port-2")
    until(page, lambda: "tripped" in item.get_attribute("class"))
    assert item.find_element(By.CLASS_NAME, "ocur-text").text == "yes"
    until(page, lambda: pressed(page, "port-2-ocur-drive"))  # the board shows it raised
    page.find_element(By.ID, "port-2-ocur-drive").click()  # drop it from the page
    wait_until(lambda: not board(sim)["ports"][1]["overcurrent"], timeout=WAIT_S)
    page.find_element(By.ID, "port-2-clear").click()
    until(page, lambda: "tripped" not in item.get_attribute("class"))


def test_a_refusal_shows_the_devices_error_where_the_click_was(page, sim):
    with sim.control() as ctl:
        ctl.ok("host", host=2, present=False)
    try:
        until(page, lambda: not pressed(page, "plug-2"))
        page.find_element(By.ID, "host-2").click()
        until(page, lambda: page.find_element(By.ID, "host-error").text.startswith("-200,"))
        assert "Host2 not connected" in page.find_element(By.ID, "host-error").text
        assert pressed(page, "host-1")
    finally:
        with sim.control() as ctl:
            ctl.ok("host", host=2, present=True)


INPUT_WORDING = [
    # (the settings, what port 1's input says with the input open (high), what a click does)
    ("controller external; input-logic low; input-action toggle",
     "Input high: inactive", "Set low: switches the port over"),
    ("controller external; input-logic low; input-action set",
     "Input high: inactive: holds the port off", "Set low: port on"),
    ("controller external; input-logic high; input-action set",
     "Input high: active: holds the port on", "Set low: port off"),
    ("controller command", "Input high: ignored (controller: commands only)", "Set low: ignored"),
]


@pytest.mark.parametrize("settings,state,effect", INPUT_WORDING, ids=[w[0] for w in INPUT_WORDING])
def test_an_input_pin_says_what_it_means_for_the_port(page, sim, settings, state, effect):
    q = lambda cls: page.find_element(By.CSS_SELECTOR, "#port-1 ." + cls).text  # noqa: E731
    try:
        for setting in settings.split("; "):
            assert run("-d", sim.serial, *setting.split())[0] == 0
        until(page, lambda: (q("pin-state"), q("pin-effect")) == (state, effect))
        assert page.find_element(By.ID, "port-1-pin").text == "Set input low"
    finally:
        run("-d", sim.serial, "reset")


def test_the_status_led_shows_a_brightness_a_person_reads(page, sim):
    until(page, lambda: page.find_element(By.ID, "led-text").text != "")
    with sim.control() as ctl:
        compare = ctl.ok("led")["led"]["compare"][1]
    level = float(page.find_element(By.ID, "led-level").get_attribute("value"))
    assert 0 <= level <= 100
    text = page.find_element(By.ID, "led-text").text
    assert re.fullmatch(r"brightness \d{1,3} %|dark", text), (text, compare)


ATTACK_PAGE = """<!DOCTYPE html><title>elsewhere</title><script>
const panel = "%s";
const body = JSON.stringify({action: "power", port: 1, on: true});
const tries = [
  fetch(panel + "/api/action", {method: "POST", mode: "no-cors",
                                headers: {"Content-Type": "text/plain"}, body}),
  fetch(panel + "/api/action", {method: "POST", headers: {"Content-Type": "application/json"},
                                body}),
].map((p) => p.then(() => "sent", () => "refused"));
const stream = new Promise((done) => {
  const es = new EventSource(panel + "/api/events");
  es.onmessage = () => { es.close(); done("read"); };
  es.onerror = () => { es.close(); done("refused"); };
});
Promise.all(tries.concat([stream])).then((r) => { document.title = "done " + r.join(" "); });
</script>"""


def test_a_page_of_another_origin_cannot_switch_or_read(browser, page, panel, sim, tmp_path):
    (tmp_path / "attack.html").write_text(ATTACK_PAGE % panel.base)
    handler = lambda *a, **k: http.server.SimpleHTTPRequestHandler(  # noqa: E731
        *a, directory=str(tmp_path), **k)
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    try:
        browser.get("http://127.0.0.1:%d/attack.html" % httpd.server_address[1])
        WebDriverWait(browser, WAIT_S).until(lambda d: d.title.startswith("done"))
        # the no-cors POST is sent opaquely: the server's 403/415 is what stops it
        assert browser.title.split()[2:] == ["refused", "refused"]
        assert board(sim)["ports"][0]["power"] is False
    finally:
        httpd.shutdown()
        httpd.server_close()
        browser.get(panel.url)
        WebDriverWait(browser, WAIT_S).until(
            lambda d: d.find_element(By.ID, "link").text == "live")


def test_controls_have_labels_and_work_from_the_keyboard(page, sim, panel, tmp_path):
    controls = page.find_elements(By.CSS_SELECTOR, "button, input")
    unnamed = [c.get_attribute("id") or c.get_attribute("outerHTML")[:80]
               for c in controls if c.is_displayed() and not c.accessible_name.strip()]
    assert controls and unnamed == []
    page.execute_script("document.activeElement.blur()")
    for _ in range(120):  # Tab through the page to port 6's power button
        press(page, Keys.TAB)
        if page.switch_to.active_element.get_attribute("id") == "port-6-power":
            break
    else:
        raise AssertionError("port 6's power button is not reached with Tab")
    press(page, Keys.SPACE)
    wait_until(lambda: board(sim)["ports"][5]["power"], timeout=WAIT_S)
    press(page, Keys.TAB, Keys.TAB)  # past the data button to the name
    assert page.switch_to.active_element.get_attribute("id") == "port-6-name"
    press(page, Keys.END, *[Keys.BACKSPACE] * 8, "Camera", Keys.ENTER)
    wait_until(lambda: panel.state()["device"]["status"]["ports"][5]["name"] == "Camera",
               timeout=WAIT_S)
    shot = os.environ.get("TESSARIN_PANEL_SCREENSHOT") or str(tmp_path / "panel.png")
    page.execute_script("window.scrollTo(0, 0)")
    assert page.save_screenshot(shot) and os.path.getsize(shot) > 0


def test_a_panel_with_a_token_works_from_its_url(browser, sim):
    server = PanelServer(sim.serial, "--token", "browser-token")
    try:
        browser.get_log("browser")  # what came before
        browser.get(server.url)
        WebDriverWait(browser, WAIT_S).until(
            lambda d: d.find_element(By.ID, "link").text == "live" and
            "TESSARIN-%s" % sim.serial in d.find_element(By.ID, "identity").text)
        browser.find_element(By.ID, "port-1-power").click()
        try:
            wait_until(lambda: board(sim)["ports"][0]["power"], timeout=WAIT_S)
        except AssertionError as exc:
            shown = [e.text for e in browser.find_elements(By.CLASS_NAME, "error") if e.text]
            raise AssertionError("%s; the page shows %r" % (exc, shown)) from exc
        assert [e for e in browser.get_log("browser") if e["level"] == "SEVERE"] == []
    finally:
        assert server.stop() == 0


def test_a_page_refused_an_event_stream_tries_again_by_itself(browser, sim):
    server = PanelServer(sim.serial)
    held = server.fill_streams()  # every stream the page's address may have
    try:
        browser.get(server.url)
        until(browser, lambda: browser.find_element(By.ID, "link").text == "reconnecting…")
    finally:
        for conn in held:
            conn.close()
    try:
        until(browser, lambda: browser.find_element(By.ID, "link").text == "live")
        assert "TESSARIN-%s" % sim.serial in browser.find_element(By.ID, "identity").text
    finally:
        assert server.stop() == 0


def test_a_device_gone_is_shown_stale_until_it_is_back(browser, sims):
    moving = sims.start("browser-moving", "512349")
    server = PanelServer(moving.serial)
    try:
        browser.get(server.url)
        until(browser, lambda: browser.find_element(By.ID, "link").text == "live")
        sims.stop(moving)
        WebDriverWait(browser, 30).until(
            lambda d: d.find_element(By.ID, "link").text == "device gone")
        assert "stale" in browser.find_element(By.TAG_NAME, "body").get_attribute("class")
        again = sims.start("browser-moving-again", "512349")
        WebDriverWait(browser, 30).until(
            lambda d: d.find_element(By.ID, "link").text == "live" and
            ":%d " % again.scpi_port in d.find_element(By.ID, "identity").text)
        trace = browser.find_element(By.ID, "trace-where").text
        assert "standard error" in trace and "/stderr" not in trace
        assert not browser.find_element(By.ID, "trace").is_displayed()
    finally:
        assert server.stop() == 0
