#pragma once
// Headless Chromium for tests that look at a page as a browser lays it out: whether it is
// installed, the DOM it makes of an address once the page's scripts have run, and a probe script
// that measures how the amounts of a page are laid out at a given width.

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace tarnveldo::testing {

// The standard output of `command`, run through the shell.
std::string shell_output(const std::string& command);

// Whether `chromium` is on PATH (scripts/install-deps installs it).
bool have_chromium();

// The DOM headless Chromium makes of `url` in a window `width` px wide, after the page's scripts
// and fetches, with its profile in `profile_dir`.
std::string chromium_dom(const std::string& url, int width, const std::filesystem::path& profile_dir);

// What a probe wrote into <pre id="probe"> of `dom`, entities decoded and parsed as JSON; null
// when there is no such element.
nlohmann::json probe_json(const std::string& dom);

// A script (a file a page loads with <script src>) that, in the top window, loads the page once
// more in a frame as wide as the address's "#width=N" (headless Chromium keeps its window at least
// 500 px wide; a frame is as narrow as asked), waits until the frame shows its amounts and writes
// into <pre id="probe"> as JSON: "width" (the frame's viewport), "scrollWidth" (the page's full
// width) and "amounts", one per amount (the ".money" elements of the reports; the dashboard's
// monthly waste cells and total): its "text", the number of "lines" it takes and whether it
// "fits" inside its box (a ".money" span inside the element that holds it).
extern const char* const kAmountProbe;

}  // namespace tarnveldo::testing
