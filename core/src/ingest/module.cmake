set(module_deps json log frame sources)
