// Leak-checker suppressions for the tests that run GTK or WebKitGTK in process (the shell's GUI
// tests, the whole-application tests and the accessibility client of the end-to-end UI tests):
// GTK, WebKitGTK, AT-SPI and the libraries below them keep process-lifetime caches (fonts, D-Bus,
// type registrations) that are never freed. Allocations made by our own code are still checked.
// Built once as the object library shell_lsan_suppressions; test programs link it.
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
