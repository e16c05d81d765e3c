// Exports one plain C function and no extension class.
extern "C" int not_a_file_provider_plugin() { return 0; }
