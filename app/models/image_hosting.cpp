/*
 * Supplies the defaults the config header uses, strips credentials from a copy of a config, and
 * accepts only the four known provider names.
 */
#include "models/image_hosting.hpp"

namespace qv::app {

std::string default_provider() { return "github"; }
std::string default_branch() { return "main"; }
std::string default_picgo_base_url() { return "http://127.0.0.1:36677"; }

ImageHostingConfig ImageHostingConfig::without_credentials() const {
    // Works on a copy, so the config it is called on keeps its credentials.
    ImageHostingConfig out = *this;
    out.github.token.reset();
    out.s3.access_key_id.reset();
    out.s3.secret_access_key.reset();
    out.s3.session_token.reset();
    out.smms.token.reset();
    return out;
}

AppResult<void> validate_config(const ImageHostingConfig& config) {
    for (std::string_view p : {"github", "s3", "smms", "picgo"}) {
        if (config.provider == p) return {};
    }
    return std::unexpected(AppError::invalid_param("图床类型无效，必须为 github、s3、smms 或 picgo"));
}

}  // namespace qv::app
