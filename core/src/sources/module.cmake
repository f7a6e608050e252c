set(module_deps json error frame config)
