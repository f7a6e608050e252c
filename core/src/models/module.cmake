set(module_deps json)
target_link_libraries(${lib} PUBLIC OpenSSL::Crypto)
