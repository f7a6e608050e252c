set(module_deps json log)
target_link_libraries(${lib} PUBLIC OpenSSL::Crypto)
