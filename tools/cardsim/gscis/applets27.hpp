// The applets of a 2.7-generation card: the access-control applet (ACA), the GSC-IS card-data
// and PKI applets with their containers, and the PIV end-point applet. All work on one Card27.
#pragma once

#include <memory>

#include "tools/cardsim/applet.hpp"
#include "tools/cardsim/gscis/card27.hpp"

namespace og::cardsim::gscis {

class Aca27Applet : public Applet {
 public:
  explicit Aca27Applet(std::shared_ptr<Card27> card) : card_(std::move(card)) {}
  const Bytes& aid() const override { return ACA_AID; }
  ResponseApdu select(const CommandApdu& cmd) override;
  ResponseApdu process(const CommandApdu& cmd) override;
  void reset() override { card_->clear_volatile(); }

 private:
  ResponseApdu verify(const CommandApdu& cmd);
  ResponseApdu change(const CommandApdu& cmd);
  ResponseApdu reset_retry(const CommandApdu& cmd);
  ResponseApdu external_authenticate(const CommandApdu& cmd);
  ResponseApdu put_xauth_key(const CommandApdu& cmd);
  ResponseApdu update_properties(const CommandApdu& cmd);
  ResponseApdu get_acr(const CommandApdu& cmd) const;

  std::shared_ptr<Card27> card_;
};

// A card-data or PKI applet: containers selected by oid, their buffers, and the key operations
// of key containers.
class ContainerApplet : public Applet {
 public:
  ContainerApplet(std::shared_ptr<Card27> card, size_t index) : card_(std::move(card)), index_(index) {}
  const Bytes& aid() const override { return applet().aid; }
  ResponseApdu select(const CommandApdu& cmd) override;
  ResponseApdu process(const CommandApdu& cmd) override;
  void reset() override { card_->clear_volatile(); }
  std::optional<ResponseApdu> select_inside(const CommandApdu& cmd) override;
  Bytes selected_object() const override;

 private:
  GscisApplet& applet() const { return card_->applets[index_]; }
  Container* selected() const;
  // 6982 unless the container's rule for `ins` is met; nullopt when it is.
  std::optional<uint16_t> refused(const Container& c, uint8_t ins) const;
  ResponseApdu read_buffer(const CommandApdu& cmd);
  ResponseApdu update_buffer(const CommandApdu& cmd);
  ResponseApdu sign_decrypt(const CommandApdu& cmd);
  ResponseApdu generate(const CommandApdu& cmd);
  ResponseApdu put_key(const CommandApdu& cmd);

  std::shared_ptr<Card27> card_;
  size_t index_;
};

// Shows key containers again as PIV keys: its properties buffer names the containers behind
// the PIV key references; VERIFY is the ACA's PIN.
class PivEndpointApplet : public Applet {
 public:
  explicit PivEndpointApplet(std::shared_ptr<Card27> card) : card_(std::move(card)) {}
  const Bytes& aid() const override { return PIV_EP_AID; }
  ResponseApdu select(const CommandApdu& cmd) override;
  ResponseApdu process(const CommandApdu& cmd) override;
  void reset() override { card_->clear_volatile(); }

 private:
  ResponseApdu general_authenticate(const CommandApdu& cmd);
  std::shared_ptr<Card27> card_;
};

}  // namespace og::cardsim::gscis
