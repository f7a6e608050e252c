// Leak-checker suppressions for the tests that run the window shell in process (and the
// accessibility client of the end-to-end UI tests): GTK, WebKitGTK, AT-SPI
// and the libraries below them keep process-lifetime caches that are never freed. Allocations of
// our own code are still checked.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libdbus-1.so\n"
         "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\n"
         "leak:libgtk-3.so\n"
         "leak:libgdk-3.so\n"
         "leak:libwebkit2gtk-4.1.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:libpango\n"
         "leak:libharfbuzz.so\n"
         "leak:libcairo.so\n"
         "leak:libX11.so\n"
         "leak:libEGL\n"
         "leak:libGLX\n"
         "leak:libatk\n"
         "leak:libatspi.so\n";
}
