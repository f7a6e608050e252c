# Window and process helpers run on GTK (the shell's stealth window) and GIO's D-Bus client.
pkg_check_modules(BC_KIT_WINDOW REQUIRED IMPORTED_TARGET gtk+-3.0 gio-2.0)
target_link_libraries(brindlecast_kit PRIVATE PkgConfig::BC_KIT_WINDOW brindlecast_platform_shell brindlecast_core_log)
