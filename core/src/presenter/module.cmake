set(module_deps json frame keying)
