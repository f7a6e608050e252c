set(module_deps json log error frame keying studio director config backend sources compositor)
