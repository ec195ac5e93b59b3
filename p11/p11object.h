#pragma once
// What an object handle stands for: one token object. Its attribute views arrive
// with the object entry points.

#include "middleware/api/token_object.h"
#include "p11/pkcs11.h"

namespace og::p11 {

class P11Object {
public:
    explicit P11Object(ObjectVariant object) : object_(std::move(object)) {}
    const ObjectVariant& object() const { return object_; }

private:
    ObjectVariant object_;
};

} // namespace og::p11
