// ReflectiveObject: the common root of every object a Builder makes, so that the builder registry can
// hand out objects of classes it only knows by name and let the caller recover the real type with a
// dynamic cast. Carries no state; safe on any thread.
#pragma once

struct ReflectiveObject {
    virtual bool isReflective() const { return true; }
    // Virtual so that an object of the wrong kind can still be released through this root.
    virtual ~ReflectiveObject() = default;
};
