/*
 * Turns a schema compiled into the binary into a protobuf message module, step for step as
 * protoc's Python output does. It imports the protobuf runtime pieces and stores them under the
 * private names that generated code uses. It then checks that the installed runtime can serve the
 * targeted release, adds the serialized file descriptor to the default pool, and has the builder
 * create the classes directly in the module's dict. With pure-Python descriptors it also sets the
 * option bytes and offset ranges that those descriptors read lazily.
 */
#include "serialization/protobuf/message_module.hpp"

#include "runtime/runtime.hpp"

namespace tessmir::serialization {

namespace {

// The release the message code is written for; the runtime decides whether it
// can serve it.
constexpr int kMajor = 6, kMinor = 31, kPatch = 1;

}  // namespace

void load_message_module(nb::module_ &m, const generated::ProtoFile &file) {
    m.attr("__doc__") = "Generated protocol buffer code.";
    nb::object descriptor = rt::from_import("google.protobuf", "descriptor");
    nb::object descriptor_pool = rt::from_import("google.protobuf", "descriptor_pool");
    nb::object runtime_version = rt::from_import("google.protobuf", "runtime_version");
    nb::object symbol_database = rt::from_import("google.protobuf", "symbol_database");
    nb::object builder = rt::from_import("google.protobuf.internal", "builder");
    m.attr("_descriptor") = descriptor;
    m.attr("_descriptor_pool") = descriptor_pool;
    m.attr("_runtime_version") = runtime_version;
    m.attr("_symbol_database") = symbol_database;
    m.attr("_builder") = builder;

    // This raises before anything reaches the pool, so a runtime that cannot serve release 6.31.1
    // leaves no half-built module.
    runtime_version.attr("ValidateProtobufRuntimeVersion")(
        runtime_version.attr("Domain").attr("PUBLIC"), kMajor, kMinor, kPatch, "", file.file_name);

    m.attr("_sym_db") = symbol_database.attr("Default")();

    nb::bytes serialized(reinterpret_cast<const char *>(file.descriptor), file.descriptor_size);
    nb::object file_descriptor =
        descriptor_pool.attr("Default")().attr("AddSerializedFile")(serialized);
    m.attr("DESCRIPTOR") = file_descriptor;

    // The builder writes classes into this dict, and because it is the module's own __dict__ they
    // appear as module attributes by name.
    nb::dict globals = nb::borrow<nb::dict>(m.attr("__dict__"));
    m.attr("_globals") = globals;
    builder.attr("BuildMessageAndEnumDescriptors")(file_descriptor, globals);
    builder.attr("BuildTopDescriptorsAndMessages")(file_descriptor, file.module_name, globals);

    if (!nb::cast<bool>(nb::bool_(descriptor.attr("_USE_C_DESCRIPTORS")))) {
        // The pure-Python descriptors load options lazily from these bytes.
        file_descriptor.attr("_loaded_options") = nb::none();
        nb::bytes packed("\x10\x01", 2);
        // Each packed entry names a message class held in the module dict and one field of that
        // class, looked up through fields_by_name.
        for (std::size_t i = 0; i < file.packed_count; ++i) {
            nb::object field =
                globals[file.packed[i].message_global].attr("fields_by_name")[file.packed[i].field];
            field.attr("_loaded_options") = nb::none();
            field.attr("_serialized_options") = packed;
        }
        // Each range entry names a descriptor global and gives the start and end offsets that the
        // pure-Python descriptor keeps.
        for (std::size_t i = 0; i < file.range_count; ++i) {
            nb::object desc = globals[file.ranges[i].global];
            desc.attr("_serialized_start") = file.ranges[i].start;
            desc.attr("_serialized_end") = file.ranges[i].end;
        }
    }
}

}  // namespace tessmir::serialization
