set(module_deps "")
