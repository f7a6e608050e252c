set(module_deps json)
