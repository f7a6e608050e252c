// Who may call commands, where views may navigate, the content-security policy on the asset
// scheme and the persistent website data.

#include <openssl/evp.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <algorithm>

#include "harness.h"

namespace shell_test {
namespace {

using nlohmann::json;

std::string sha256_base64(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  unsigned char out[128];
  int n = EVP_EncodeBlock(out, digest, static_cast<int>(len));
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// Toplevel windows that hold a web view.
std::size_t view_windows() {
  std::size_t n = 0;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next)
    if (GTK_IS_BIN(l->data) && WEBKIT_IS_WEB_VIEW(gtk_bin_get_child(GTK_BIN(l->data)))) ++n;
  g_list_free(all);
  return n;
}

std::string title_of(sh::App& app, const char* label) {
  auto* view = static_cast<WebKitWebView*>(app.web_view(label));
  const char* t = view ? webkit_web_view_get_title(view) : nullptr;
  return t ? t : "";
}

TEST(ShellSecurity, ForeignOriginAndUnlistedWindowCannotInvoke) {
  REQUIRE_DISPLAY();
  Harness h;
  h.files["/index.html"] = page("/t.js");
  h.files["/t.js"] = R"JS(
S.core.invoke('probe', {}).then(() => document.title = 'allowed', e => document.title = 'rejected:' + e);
)JS";
  // An app window whose page holds a sandboxed frame: the frame's script runs with an opaque
  // (foreign) origin inside a view that shows an app page. Views never navigate to other
  // origins, so this is how a foreign origin gets to send a command at all. The request is a
  // simple one (no preflight), so it reaches the command scheme.
  h.files["/host.html"] =
      "<!doctype html><html><body><iframe sandbox=\"allow-scripts\" src=\"/frame.html\"></iframe>"
      "<script src=\"/prelude.js\"></script><script src=\"/host.js\"></script></body></html>";
  h.files["/host.js"] =
      "window.addEventListener('message', (e) => report('frame', {origin: e.origin, data: "
      "e.data}));";
  // inline, admitted by its hash: 'self' does not cover a script loaded by an opaque origin
  const std::string frame_script =
      "fetch('ipc://localhost/probe', {method: 'POST', mode: 'no-cors', body: '{}'})"
      ".then(() => parent.postMessage('sent', '*'), (e) => parent.postMessage('error: ' + e, "
      "'*'));";
  h.config.policy.csp = "default-src 'self' 'sha256-" + sha256_base64(frame_script) +
                        "'; connect-src ipc: ipc://localhost";
  h.files["/frame.html"] =
      "<!doctype html><html><body><script>" + frame_script + "</script></body></html>";
  std::vector<std::string> probes;
  h.router = [&](sh::Request& r) -> bool {
    if (r.name != "probe") return false;
    probes.push_back(r.window);
    return r.reply.null();
  };
  std::string intruder_title, main_title;
  std::vector<std::string> probes_when_frame_done;
  ASSERT_TRUE(h.run([&](sh::App& app) {
    sh::WindowOptions w;
    w.label = "intruder";  // our origin, but not one of the app's windows
    ASSERT_TRUE(app.create_window(w));
    w.label = "main";
    ASSERT_TRUE(app.create_window(w));
    w.label = "renderer";
    ASSERT_TRUE(app.create_window(w));
    w.label = "overlay";
    w.page = "host.html";
    ASSERT_TRUE(app.create_window(w));
    EXPECT_TRUE(pump_until([&] { return title_of(app, "intruder").rfind("rejected", 0) == 0; },
                           std::chrono::seconds(20)));
    EXPECT_TRUE(
        pump_until([&] { return title_of(app, "main") == "allowed"; }, std::chrono::seconds(20)));
    EXPECT_TRUE(pump_until([&] { return title_of(app, "renderer") == "allowed"; },
                           std::chrono::seconds(20)));
    // the frame's request has been answered before it posts its message
    EXPECT_TRUE(pump_until([&] { return !h.reported("frame").empty(); }, std::chrono::seconds(20)));
    probes_when_frame_done = probes;
    intruder_title = title_of(app, "intruder");
    main_title = title_of(app, "main");
    app.quit(0);
  }));
  EXPECT_EQ(intruder_title, "rejected:this page may not call commands");
  EXPECT_EQ(main_title, "allowed");
  auto frame = json::parse(h.last("frame"));
  EXPECT_EQ(frame["origin"], "null");  // the frame's origin is not the app's
  EXPECT_EQ(frame["data"], "sent");
  std::sort(probes_when_frame_done.begin(), probes_when_frame_done.end());
  EXPECT_EQ(probes_when_frame_done, (std::vector<std::string>{"main", "renderer"}));
}

TEST(ShellSecurity, NavigationElsewhereAndNewWindowsAreRefused) {
  REQUIRE_DISPLAY();
  Harness h;
  h.files["/index.html"] = page("/t.js");
  h.files["/t.js"] = R"JS(
report('loaded', location.href);
S.event.listen('go', () => {
  location.href = 'https://example.invalid/';
  const opened = window.open('https://example.invalid/other');
  location.href = 'file:///etc/hostname';
  setTimeout(() => report('alive', {href: location.href, opened: opened !== null}), 400);
});
)JS";
  std::size_t toplevels_before = 0, toplevels_after = 0;
  h.on_report = [&](const std::string& name, const std::string&) {
    if (name == "loaded") {
      // what a file dropped onto the view asks for: a navigation to the file
      webkit_web_view_load_uri(static_cast<WebKitWebView*>(h.app.web_view("main")),
                               "file:///etc/hostname");
      h.app.emit_to("main", "go", "null");
    }
    if (name == "alive") {
      toplevels_after = view_windows();
      h.app.quit(0);
    }
  };
  ASSERT_TRUE(h.run([&](sh::App& app) {
    sh::WindowOptions w;
    w.label = "main";
    ASSERT_TRUE(app.create_window(w));
    toplevels_before = view_windows();
  }));
  EXPECT_EQ(h.reported("loaded").size(), 1u);  // the page was never replaced
  auto alive = json::parse(h.last("alive"));
  EXPECT_EQ(alive["href"], "brindlecast://localhost/index.html");
  EXPECT_EQ(alive["opened"], false);
  EXPECT_EQ(toplevels_before, 1u);
  EXPECT_EQ(toplevels_after, 1u);  // window.open made no window
}

TEST(ShellSecurity, PolicyHeaderBlocksInlineScriptsWithoutTheirHashAndAdmitsNoncedStyles) {
  REQUIRE_DISPLAY();
  Harness h;
  const std::string hashed = "report('hashed-inline-ran')";
  h.config.policy.csp = "default-src 'self' 'sha256-" + sha256_base64(hashed) +
                        "'; style-src 'self' 'unsafe-inline'; connect-src ipc: ipc://localhost";
  h.files["/index.html"] =
      "<!doctype html><html><head><style nonce=\"__STYLE_NONCE__\">#a{width:123px}</style>"
      "<style>#b{width:77px}</style></head><body><div id=a></div><div id=b "
      "style=\"width:55px\"></div>"
      "<script src=\"/prelude.js\"></script><script>" +
      hashed +
      "</script>"
      "<script>report('unhashed-inline-ran')</script><script src=\"/t.js\"></script></body></html>";
  h.files["/t.js"] = R"JS(
(async () => {
  const w = (id) => getComputedStyle(document.getElementById(id)).width;
  const nonce = document.querySelector('style').getAttribute('nonce') || document.querySelector('style').nonce;
  await report('styles', {a: w('a'), b: w('b'), nonceReplaced: nonce !== '__STYLE_NONCE__'});
  await report('done');
})();
)JS";
  ASSERT_TRUE(h.run([](sh::App& app) {
    sh::WindowOptions w;
    w.label = "main";
    ASSERT_TRUE(app.create_window(w));
  }));
  EXPECT_EQ(h.reported("hashed-inline-ran").size(), 1u);
  EXPECT_TRUE(h.reported("unhashed-inline-ran").empty());
  auto styles = json::parse(h.last("styles"));
  EXPECT_EQ(styles["a"], "123px");  // the nonced style element applies
  EXPECT_NE(styles["b"], "77px");   // with a nonce present, other style elements do not
  EXPECT_EQ(styles["nonceReplaced"], true);
}

TEST(ShellStorage, LocalStorageIsSharedByWindowsAndSurvivesARestart) {
  REQUIRE_DISPLAY();
  Harness h;
  h.keep_dir = false;
  h.files["/index.html"] = page("/main.js");
  h.files["/overlay.html"] = page("/overlay.js");
  h.files["/main.js"] = R"JS(
(async () => {
  const before = localStorage.getItem('perf');
  if (before === null) localStorage.setItem('perf', JSON.stringify({displayHz: 15}));
  await report('main', before);
})();
)JS";
  h.files["/overlay.js"] = "report('overlay', localStorage.getItem('perf'));";
  int phase = 0;
  h.on_report = [&](const std::string& name, const std::string&) {
    if (name == "main" && phase == 0) {
      sh::WindowOptions w;
      w.label = "overlay";
      w.page = "overlay.html";
      EXPECT_TRUE(h.app.create_window(w));
    }
    if (name == "overlay" || (name == "main" && phase == 1)) h.app.quit(0);
  };
  auto open_main = [](sh::App& app) {
    sh::WindowOptions w;
    w.label = "main";
    ASSERT_TRUE(app.create_window(w));
  };
  ASSERT_TRUE(h.run(open_main));
  EXPECT_EQ(h.last("main"), "null");
  EXPECT_EQ(h.last("overlay"), R"("{\"displayHz\":15}")");
  phase = 1;
  ASSERT_TRUE(h.run(open_main));  // a new app on the same data folder
  EXPECT_EQ(h.last("main"), R"("{\"displayHz\":15}")");
}

}  // namespace
}  // namespace shell_test
