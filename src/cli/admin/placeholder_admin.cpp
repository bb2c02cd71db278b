// Holds the library until its first module lands.
namespace velq::cli {}
