set(module_deps json keying studio)
