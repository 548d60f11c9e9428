#!/usr/bin/python3
"""Drives the status page in headless Chromium (chromedriver) as a person
would: selects a run's bar with the mouse, closes the details with Escape,
selects another bar by giving it the keyboard focus, and collects what the
browser's console said (a refused style or script shows there). Prints what
it saw as one JSON object.

Usage: drive-page.py <url> <empty profile folder>"""
import json
import sys

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys


def main(url, profile):
    options = Options()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--user-data-dir=" + profile, "--window-size=1400,1000"):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    seen = {}
    try:
        driver.set_page_load_timeout(60)
        driver.get(url)
        detail = driver.find_element(By.ID, "detail")
        seen["hidden_at_start"] = not detail.is_displayed()
        bar = driver.find_element(By.CSS_SELECTOR, "rect.run.failed")
        ActionChains(driver).move_to_element(bar).click().perform()
        seen["after_click"] = detail.text if detail.is_displayed() else None
        seen["clicked_class"] = bar.get_attribute("class")
        seen["clicked_title"] = bar.find_element(By.TAG_NAME, "title").get_attribute("textContent")
        ActionChains(driver).send_keys(Keys.ESCAPE).perform()
        seen["hidden_after_escape"] = not detail.is_displayed()
        killed = driver.find_element(By.CSS_SELECTOR, "rect.run.killed")
        driver.execute_script("arguments[0].focus()", killed)
        seen["after_focus"] = detail.text if detail.is_displayed() else None
        seen["console"] = [entry["message"] for entry in driver.get_log("browser")]
    finally:
        driver.quit()
    print(json.dumps(seen, ensure_ascii=False))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
