set(module_deps json log proc audio)
