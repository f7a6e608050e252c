set(module_deps log)
