set(module_deps json frame sources)
