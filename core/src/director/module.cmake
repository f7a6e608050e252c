set(module_deps json log studio config)
