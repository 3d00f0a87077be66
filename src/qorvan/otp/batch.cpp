// The `batch` command group: `batch seed` reads the OTP seed records of a token seed file
// through the seed library and prints them as accounts for `otp put`.
#include "qorvan/front/cli_parser.hpp"
#include "qorvan/front/groups.hpp"
#include "qorvan/front/output.hpp"
#include "seed/read_xml.hpp"
#include "utils/platform/ports.hpp"

namespace qorvan {
namespace {

/// A password taken as it was typed (the loop lower-cases every line; a password keeps its
/// case), kept as SecretText.
class TypedText final : public cli::ParamType {
public:
    std::string metavar() const override { return "TEXT"; }
    std::any convert(const std::string& text) const override { return SecretText(text); }
    bool keeps_case() const override { return true; }
};

void seed_body(cli::Context& ctx) {
    seed::Read_XML reader(qz::port::platform().seed);
    echo(reader
             .get_data(ctx.value<std::string>("xml_file"), ctx.get<std::string>("bin_file"),
                       ctx.get<SecretText>("password"))
             .view());
}

}  // namespace

void register_batch_commands(cli::Group& batch) {
    batch.help = "Read OTP seed records from a seed file.";
    cli::Command& seed =
        batch.command("seed", "Read the OTP accounts of a token seed file.", seed_body);
    seed.option({.short_name = "-s",
                 .long_name = "--xml_file",
                 .help = "The path of seed.xml",
                 .type = cli::File(),
                 .required = true});
    seed.option({.short_name = "-b",
                 .long_name = "--bin_file",
                 .help = "The path of key.bin",
                 .type = cli::File()});
    seed.option({.short_name = "-p",
                 .long_name = "--password",
                 .help = "The password of bin file",
                 .type = std::make_shared<const TypedText>()});
}

}  // namespace qorvan
