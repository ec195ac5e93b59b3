// DADI27Rude container writes with its PIV cache on: a write starts from the card's copy of
// the container, also when another card object changed it since this one cached it, and a
// read the card refuses leaves the card as it was.
#include <gtest/gtest.h>

#include "dadi27/dadi27_fixture.h"
#include "support/openssl.h"
#include "support/refused_reads.h"

namespace og::test {
namespace {

const Bytes KEY_MANAGEMENT_TAG{0x5F, 0xC1, 0x0B};

class Dadi27Writes : public Dadi27Inproc {
protected:
    std::shared_ptr<DADI27Rude> logged_in() {
        auto t = std::dynamic_pointer_cast<DADI27Rude>(T52Card::create(reader()));
        EXPECT_TRUE(t);
        if (!t) return t;
        (void)t->objects();
        EXPECT_TRUE(t->role_from_id(static_cast<int>(PO::APPLICATION_PIN)).authenticate(pin("123456")));
        return t;
    }
    Slot key_management(const std::shared_ptr<DADI27Rude>& t) {
        return std::get<Slot>(t->object_from_id(static_cast<int>(PO::KEY_MANAGEMENT_SLOT)));
    }
    Bytes certificate_der() {
        const auto pem = cardsim::resolve_fixture("typical").parent_path() / "keys" / "piv-auth-9a.crt.pem";
        ssl.must("x509 -in '" + pem.string() + "' -outform DER -out cert.der");
        return ssl.read("cert.der");
    }
    OpenSSL ssl;
};

// Card object B imports a certificate into 9D, then card object A, which cached the 9D
// container before, sets the 9D label: the certificate stays on the card.
TEST_F(Dadi27Writes, WriteStartsFromTheCardsCopy) {
    insert("dadi27");
    auto a = logged_in();
    auto b = logged_in();
    ASSERT_TRUE(a && b);
    const Bytes der = certificate_der();
    ASSERT_TRUE(key_management(b).import_certificate(der));
    ASSERT_TRUE(key_management(a).set_label("ABC"));
    auto on_card = a->get_tag_buf_from_card(KEY_MANAGEMENT_TAG);
    ASSERT_TRUE(on_card);
    const asn1::DERTLVMap container(*on_card);
    EXPECT_TRUE(container.contains({0x70}));
    EXPECT_EQ(hex(container.at({0x72})), "0200414243");
}

// A refused or cut read of the container before a label change: the card is byte-identical,
// the change fails with the card's error, and no PUT DATA goes out.
TEST_F(Dadi27Writes, RefusedReadWritesNothing) {
    for (const auto& [rule, code] : refused_reads(40, {0x6A80, 0x6982})) {
        SCOPED_TRACE(rule);
        insert("dadi27");
        auto t = logged_in();
        ASSERT_TRUE(t);
        const auto before = card->state_json();
        fault(fmt::format(R"({{"ins":"CB","tag":"5FC10B",{},"times":1}})", rule));
        mark();
        auto r = key_management(t).set_label("ABC");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, code);
        const auto sent = since();
        EXPECT_TRUE(std::none_of(sent.begin(), sent.end(), [](const std::string& c) { return c.rfind("00db", 0) == 0; }));
        EXPECT_TRUE(card->state_json() == before) << "the card changed";
    }
}

// A container the card reports missing, by any status word that means "not found", is
// started anew: the label change goes out and the container holds the new label alone.
TEST_F(Dadi27Writes, AbsentContainerStartsAnew) {
    for (const auto& rule : not_found_reads()) {
        SCOPED_TRACE(rule);
        insert("dadi27");
        auto t = logged_in();
        ASSERT_TRUE(t);
        fault(fmt::format(R"({{"ins":"CB","tag":"5FC10B",{},"times":1}})", rule));
        auto r = key_management(t).set_label("ABC");
        ASSERT_TRUE(r) << r.error().message;
        auto on_card = t->get_tag_buf_from_card(KEY_MANAGEMENT_TAG);
        ASSERT_TRUE(on_card);
        EXPECT_EQ(hex(*on_card), "72050200414243");
    }
}

} // namespace
} // namespace og::test
