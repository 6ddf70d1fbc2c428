#!/usr/bin/python3
"""orvo serve in a real browser (headless Chromium through Selenium).

  browser_test.py ORVO local                  the page on `orvo serve --simulate 2`
  browser_test.py ORVO broker                 the page on `orvo serve --broker` with two
                                              bridges on a mosquitto of its own
  browser_test.py ORVO screenshot FILE        refreshes the README's picture

The browser reaches the server through a small TCP relay on 127.0.0.2 (the same port),
which the test cuts to see the event stream reconnect without losing an event.
"""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

DEADLINE = 30  # seconds any one condition may take
MARKUP = "<img src=x onerror=alert(1)>"


class Failure(Exception):
    pass


def wait_for(what, condition, timeout=DEADLINE, shown=None):
    end = time.monotonic() + timeout
    last_error = None
    while time.monotonic() < end:
        try:
            value = condition()
            if value:
                return value
        except WebDriverException as e:  # an element replaced while we read it
            last_error = e
        time.sleep(0.1)
    detail = f" ({last_error.msg})" if last_error else ""
    if shown:
        detail += f"; the page shows {shown()}"
    raise Failure(f"timed out waiting for {what}{detail}")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Relay:
    """Forwards 127.0.0.2:PORT to 127.0.0.1:PORT; cut() drops every connection."""

    def __init__(self, port):
        self.port = port
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.2", port))
        self.listener.listen(64)
        self.lock = threading.Lock()
        self.sockets = []
        self.cuts = 0
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            try:
                server = socket.create_connection(("127.0.0.1", self.port))
            except OSError:
                client.close()
                continue
            with self.lock:
                self.sockets += [client, server]
            for a, b in ((client, server), (server, client)):
                threading.Thread(target=self.pump, args=(a, b), daemon=True).start()

    @staticmethod
    def pump(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def cut(self):
        with self.lock:
            sockets, self.sockets = self.sockets, []
            self.cuts += 1
        for s in sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)
                s.close()
            except OSError:
                pass

    def close(self):
        self.listener.close()
        self.cut()


class Process:
    def __init__(self, args, name):
        self.name = name
        self.log = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=self.log, stdin=subprocess.DEVNULL, text=True)

    def first_line(self, pattern, timeout=DEADLINE):
        found = {}

        def read():
            for line in self.proc.stdout:
                m = re.search(pattern, line)
                if m:
                    found["m"] = m
                    return

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        reader.join(timeout)
        if "m" not in found:
            raise Failure(f"{self.name} printed no line like {pattern!r}: {self.stderr()}")
        return found["m"]

    def stderr(self):
        self.log.seek(0)
        return self.log.read().decode(errors="replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode


class Mosquitto:
    def __init__(self, folder):
        self.port = free_port()
        conf = os.path.join(folder, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write(f"listener {self.port} 127.0.0.1\nallow_anonymous true\npersistence false\n")
        self.process = Process(["mosquitto", "-c", conf], "mosquitto")
        wait_for("mosquitto to accept connections", self.accepts, 10)

    def accepts(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), 0.5).close()
            return True
        except OSError:
            return False

    def url(self):
        return f"mqtt://127.0.0.1:{self.port}"


def browser():
    options = Options()
    for argument in ("--headless=new", "--disable-gpu", "--window-size=1400,1000", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update"):
        options.add_argument(argument)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service(shutil.which("chromedriver") or "/usr/bin/chromedriver"), options=options)


def start_serve(orvo, args):
    serve = Process([orvo, "serve", "--listen", "127.0.0.1:0"] + args, "orvo serve")
    m = serve.first_line(r"serving http://127\.0\.0\.1:(\d+)/(#token=(\w+))?")
    return serve, int(m.group(1)), m.group(3)


# ---- what the page shows

def device_rows(d):
    return d.execute_script("""
        return Array.from(document.querySelectorAll('#devices tbody tr[data-key]')).map((tr) => ({
            key: tr.dataset.key, cls: tr.className,
            group: tr.closest('tbody').dataset.computer || '',
            cols: Object.fromEntries(Array.from(tr.cells).map((td) => [td.dataset.col, td.textContent]))}));""")


def heartbeat_of(d, key):
    for row in device_rows(d):
        if row["key"] == key:
            return row["cols"]["heartbeat"]
    return None


def log_rows(d):
    return d.execute_script("""
        return Array.from(document.querySelectorAll('#log tbody tr[data-id]')).map((tr) => ({
            id: Number(tr.dataset.id), key: tr.dataset.key, kind: tr.dataset.kind, hidden: tr.hidden,
            seq: tr.cells[3].textContent, text: tr.cells[4].textContent}));""")


def check_labels(d):
    unlabelled = d.execute_script("""
        return Array.from(document.querySelectorAll('input, select')).filter((c) =>
            !(c.labels && c.labels.length && c.labels[0].textContent.trim())).map((c) => c.id);""")
    if unlabelled:
        raise Failure(f"form fields without a label: {unlabelled}")


def check_keyboard(d):
    # Tab from the top reaches the command field, the target, the token and the button.
    d.execute_script("document.activeElement.blur(); window.scrollTo(0, 0);")
    body = d.find_element(By.TAG_NAME, "body")
    seen = []
    for _ in range(30):
        d.switch_to.active_element.send_keys("\t") if seen else body.send_keys("\t")
        seen.append(d.switch_to.active_element.get_attribute("id"))
    for wanted in ("send-text", "send-target", "send-token", "send-button", "log-device", "log-kind", "log-pause"):
        if wanted not in seen:
            raise Failure(f"the keyboard does not reach #{wanted}: tab order {seen}")


def check_markup_is_text(d):
    wait_for("the markup line in the table", lambda: any(MARKUP in r["cols"]["line"] for r in device_rows(d)))
    wait_for("the markup line in the log", lambda: any(r["text"] == MARKUP for r in log_rows(d)))
    images = d.execute_script("return document.images.length;")
    if images:
        raise Failure(f"a device line became markup: {images} <img> in the page")


def check_send(d, keys, refusals=True):
    d.find_element(By.ID, "send-text").clear()
    d.find_element(By.ID, "send-text").send_keys("STATUS")
    Select(d.find_element(By.ID, "send-target")).select_by_value("")
    d.find_element(By.ID, "send-button").click()
    wait_for("the send to be accepted", lambda: "sent to" in d.find_element(By.ID, "send-result").text)

    def replied():
        got = d.execute_script(
            "return Array.from(document.querySelectorAll('#replies li')).map((li) => [li.dataset.key, "
            "li.querySelector('.line').textContent]);")
        return {k for k, line in got if line == "O"} >= set(keys)

    wait_for(f"replies from {keys}", replied)
    if not refusals:
        return

    # One device only, chosen in the list.
    Select(d.find_element(By.ID, "send-target")).select_by_value(keys[0])
    d.find_element(By.ID, "send-button").click()
    wait_for("the send to one device", lambda: "sent to" in d.find_element(By.ID, "send-result").text and
             "devices" not in d.find_element(By.ID, "send-result").text)

    # A wrong token is refused, and the page says so.
    token = d.find_element(By.ID, "send-token")
    saved = token.get_attribute("value")
    token.clear()
    token.send_keys("wrong-token")
    d.find_element(By.ID, "send-button").click()
    wait_for("the refusal of a wrong token", lambda: "token" in d.find_element(By.ID, "send-result").text)
    token.clear()
    token.send_keys(saved)


def check_filter_and_pause(d, key):
    Select(d.find_element(By.ID, "log-kind")).select_by_visible_text("HeartbeatReceived")
    Select(d.find_element(By.ID, "log-device")).select_by_value(key)
    rows = [r for r in log_rows(d) if not r["hidden"]]
    if not rows or any(r["kind"] != "HeartbeatReceived" or r["key"] != key for r in rows):
        raise Failure(f"the filter shows other rows: {rows[:5]}")
    Select(d.find_element(By.ID, "log-kind")).select_by_value("")
    Select(d.find_element(By.ID, "log-device")).select_by_value("")
    d.find_element(By.ID, "log-pause").click()
    newest = max(r["id"] for r in log_rows(d))
    time.sleep(1.5)  # heartbeats keep coming meanwhile; none may be listed
    if max(r["id"] for r in log_rows(d)) != newest:
        raise Failure("the paused log went on listing events")
    d.find_element(By.ID, "log-pause").click()
    wait_for("the log to go on after Resume", lambda: max(r["id"] for r in log_rows(d)) > newest)


def check_reconnect(d, relay):
    """Cuts every connection; the stream comes back and no event is missing."""
    before = max(r["id"] for r in log_rows(d))
    relay.cut()
    wait_for("the stream to reconnect", lambda: "reconnected 1" in d.find_element(By.ID, "stream").text)
    wait_for("events after the reconnection", lambda: max(r["id"] for r in log_rows(d)) > before + 10)
    ids = sorted(r["id"] for r in log_rows(d) if r["id"] >= before)  # before: paused, so not listed
    gaps = [(a, b) for a, b in zip(ids, ids[1:]) if b != a + 1]
    if gaps:
        raise Failure(f"events lost across the reconnection: gaps {gaps}")
    if "missed" in d.find_element(By.ID, "stream").text:
        raise Failure("the page says events were missed: " + d.find_element(By.ID, "stream").text)


def check_clock(d, keys):
    """Each device's clock offset in the table and as a line on the chart."""
    wait_for(f"clock offsets for {keys}", lambda: all(
        r["cols"]["offset"].endswith(" ms") for r in device_rows(d) if r["key"] in keys), shown=lambda: device_rows(d))
    points = lambda: d.execute_script(
        "const c = window.Chart && window.Chart.getChart('clock-chart');"
        "return c ? c.data.datasets.map((s) => [s.label, s.data.length]) : null;")
    wait_for(f"a line on the clock chart for each of {keys}",
             lambda: points() and len([n for _, n in points() if n >= 2]) >= len(keys), shown=points)


def check_console(d):
    # Script errors and Content-Security-Policy refusals; not the cut stream or the
    # wrong token's refusal, which the test caused.
    expected = ("net::ERR", "/events", "/send - Failed to load resource: the server responded with a status of 401")
    errors = [e["message"] for e in d.get_log("browser")
              if e["level"] == "SEVERE" and not any(x in e["message"] for x in expected)]
    if errors:
        raise Failure(f"the browser reported errors: {errors}")


def open_page(d, port, token):
    d.get(f"http://127.0.0.2:{port}/" + (f"#token={token}" if token else ""))
    wait_for("the page", lambda: "live" in d.find_element(By.ID, "stream").text)
    if "token=" in d.current_url:
        raise Failure("the token stayed in the address bar")


def run_local(orvo, folder):
    script = os.path.join(folder, "markup.orvo")
    with open(script, "w") as f:
        f.write("@sleep 1500\n<img src=x onerr\nor=alert(1)>\\r\n@sleep 600000\n")
    serve, port, token = start_serve(orvo, ["--simulate", "2", "--sim-interval", "0.25", "--sim-offset", "0.8",
                                            "--sim-drift", "50", "--replay", script, "--allow-host", "127.0.0.2"])
    relay = Relay(port)
    d = browser()
    try:
        open_page(d, port, token)
        wait_for("both simulated devices in the table",
                 lambda: {"1", "2"} <= {r["key"] for r in device_rows(d) if "live" in r["cols"]["state"]},
                 shown=lambda: device_rows(d))
        first = {k: heartbeat_of(d, k) for k in ("1", "2")}
        wait_for("the heartbeat times to advance", lambda: all(heartbeat_of(d, k) not in (first[k], "—")
                                                               for k in first))
        check_clock(d, ["1", "2"])
        check_labels(d)
        check_keyboard(d)
        check_markup_is_text(d)
        check_send(d, ["1", "2"])
        check_filter_and_pause(d, "1")
        check_reconnect(d, relay)
        check_console(d)
    finally:
        d.quit()
        relay.close()
        code = serve.stop()
    if code != 0:
        raise Failure(f"orvo serve ended with {code}: {serve.stderr()}")


def run_broker(orvo, folder):
    broker = Mosquitto(folder)
    script = os.path.join(folder, "markup.orvo")
    with open(script, "w") as f:
        f.write("@sleep 2500\n<img src=x onerr\nor=alert(1)>\\r\n@sleep 600000\n")
    bridges = [
        Process([orvo, "bridge", "--broker", broker.url(), "--prefix", "orvo/finish", "--simulate", "2",
                 "--clock"], "bridge finish"),
        Process([orvo, "bridge", "--broker", broker.url(), "--prefix", "orvo/start", "--simulate", "1",
                 "--replay", script, "--clock"], "bridge start"),
    ]
    serve, port, token = start_serve(orvo, ["--broker", broker.url(), "--allow-host", "127.0.0.2"])
    relay = Relay(port)
    d = browser()
    try:
        open_page(d, port, token)
        wanted = {"finish/SIM1", "finish/SIM2", "start/SIM1"}
        wait_for("the devices of both computers in the table",
                 lambda: wanted <= {r["key"] for r in device_rows(d) if "live" in r["cols"]["state"]},
                 shown=lambda: (device_rows(d), [(p.name, p.proc.poll(), p.stderr()) for p in bridges]))
        groups = {r["key"]: r["group"] for r in device_rows(d)}
        if groups["finish/SIM1"] != "finish" or groups["start/SIM1"] != "start":
            raise Failure(f"the devices are not grouped by computer: {groups}")
        first = {k: heartbeat_of(d, k) for k in wanted}
        wait_for("the heartbeat times to advance", lambda: all(heartbeat_of(d, k) not in (first[k], "—")
                                                               for k in first))
        check_clock(d, sorted(wanted))
        check_labels(d)
        check_markup_is_text(d)
        check_send(d, sorted(wanted))
        check_filter_and_pause(d, "finish/SIM2")
        check_reconnect(d, relay)
        check_console(d)

        # A bridge that goes: its devices turn stale, the other computer's do not.
        bridges[1].stop()
        wait_for("the stopped bridge's devices to be marked", lambda: all(
            "live" not in r["cols"]["state"] for r in device_rows(d) if r["group"] == "start"))
        if any("live" not in r["cols"]["state"] for r in device_rows(d) if r["key"] in ("finish/SIM1", "finish/SIM2")):
            raise Failure("the running bridge's devices were marked too")
    finally:
        d.quit()
        relay.close()
        code = serve.stop()
        for bridge in bridges:
            bridge.stop()
        broker.process.stop()
    if code != 0:
        raise Failure(f"orvo serve ended with {code}: {serve.stderr()}")


def run_screenshot(orvo, folder, path):
    serve, port, token = start_serve(orvo, ["--simulate", "3", "--sim-offset", "2.5", "--sim-drift", "80",
                                            "--sim-jitter", "4", "--sim-interval", "0.5", "--allow-host", "127.0.0.2"])
    relay = Relay(port)
    d = browser()
    try:
        open_page(d, port, token)
        wait_for("three devices", lambda: len(device_rows(d)) == 3)
        check_send(d, ["1", "2", "3"], refusals=False)
        time.sleep(12)  # some history on the chart
        d.execute_script("window.scrollTo(0, 0);")
        d.save_screenshot(path)
    finally:
        d.quit()
        relay.close()
        serve.stop()


def main():
    if len(sys.argv) < 3 or sys.argv[2] not in ("local", "broker", "screenshot"):
        print(__doc__, file=sys.stderr)
        return 2
    orvo, mode = os.path.abspath(sys.argv[1]), sys.argv[2]
    with tempfile.TemporaryDirectory() as folder:
        try:
            if mode == "local":
                run_local(orvo, folder)
            elif mode == "broker":
                run_broker(orvo, folder)
            else:
                run_screenshot(orvo, folder, os.path.abspath(sys.argv[3]))
        except Failure as e:
            print(f"FAIL: {e}", file=sys.stderr)
            return 1
    print(f"orvo serve in the browser ({mode}): passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
