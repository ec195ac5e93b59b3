/*
 * Builds the token object for a card by handing the reader to each card family in turn, all inside
 * one reader transaction. When no family claims the card and a generic card is allowed, it falls
 * back to a plain SmartCard. Also picks a single role for a credential: candidates are first
 * filtered by authentication type, then narrowed by preferring default, non-admin and
 * non-unblocking roles.
 */
#include "middleware/cards/card_factory.h"

#include "common/logging.h"
#include "common/transaction.h"
#include "middleware/cards/token_sc.h"

namespace og {

std::shared_ptr<Token> create_token(std::shared_ptr<SCReader> reader, const bool& allow_generic,
                                    const std::vector<CardFamily>& families) {
    // The whole probe runs inside one reader transaction so that no other process
    // interleaves commands with the families' applet selections. Only a transaction
    // that began is ended.
    ScopedTransaction<SCReader, &SCReader::begin_transaction, &SCReader::end_transaction> transaction(reader);
    // The first family that returns a non-empty token wins, so the order of the families decides
    // who gets a card that more than one of them could recognise.
    for (const auto& family : families)
        if (auto token = family(reader)) return token;
    // The generic card gets only a label and the PERSONALIZED life cycle; every other info field
    // keeps its default value.
    if (allow_generic) {
        Token::Info generic;
        generic.label = "Generic Smart Card";
        generic.lifeCycle = LifeCycle::PERSONALIZED;
        return std::make_shared<SmartCard>(reader, generic);
    }
    OG_LOG(log::MIDDLEWARE, L_INFO, "Unrecognized smart card in reader: {}", reader->name());
    return nullptr;
}

namespace {

std::string roles_text(const std::vector<Role>& roles) { return "[" + join(roles, ", ") + "]"; }

// Keeps the roles that pass, unless none does.
void narrow(std::vector<Role>& roles, auto&& pass) {
    // Zero or one roles are left as they are, so a filter never has to choose among nothing or
    // remove a lone choice.
    if (roles.size() <= 1) return;
    std::vector<Role> kept;
    for (const auto& r : roles)
        if (pass(r)) kept.push_back(r);
    if (!kept.empty()) roles = std::move(kept);
}

} // namespace

Ret<Role> select_user_role(const std::vector<Role>& candidate_roles_original, const std::optional<AuthData>& auth) {
    log::FunctionLogScope scope(false, std::source_location::current(), log::MIDDLEWARE,
                                log::logging_enabled()
                                    ? fmt::format("candidate_roles_original={},og::log::impl::masked={},",
                                                  roles_text(candidate_roles_original), log::impl::masked)
                                    : std::string());
    std::vector<Role> roles = candidate_roles_original;
    // Without a credential, the first role whose is_authenticated answer is present and true is
    // returned; a failed or false answer skips the role, and no match gives ACCESS_DENIED.
    if (!auth) {
        for (const auto& r : roles) {
            auto a = r.is_authenticated();
            if (a && *a) return r;
        }
        return Error(Error::Code::ACCESS_DENIED, "");
    }
    Condition by_type;
    by_type.auth_type = auth->type;
    roles = select_matching(roles, by_type);
    if (roles.empty())
        return Error(Error::Code::NOT_AVAILABLE,
                     fmt::format("No roles supporting {} authentication type available", enum_name(auth->type)));
    // The three filters run in this order, and each narrows only when some role passes. For
    // example, roles {admin default, user default, user} narrow to the two defaults, then to the
    // user default.
    narrow(roles, [](const Role& r) { return r.is_default(); });
    narrow(roles, [](const Role& r) { return !r.is_admin(); });
    narrow(roles, [](const Role& r) { return !r.is_unblocking(); });
    // Two or more survivors that the filters cannot tell apart end in INVALID_DATA rather than an
    // arbitrary pick.
    if (roles.size() == 1) return roles.front();
    return Error(Error::Code::INVALID_DATA,
                 fmt::format("Multiple roles available, don't know which to choose: {}", roles_text(roles)));
}

} // namespace og
