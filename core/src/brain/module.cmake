set(module_deps json log studio director proc audio stt llm models)
