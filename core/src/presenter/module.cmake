set(module_deps json log frame keying)
