set(module_deps json log)
