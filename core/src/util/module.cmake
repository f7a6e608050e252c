set(module_deps "")  # util needs only the shared base
