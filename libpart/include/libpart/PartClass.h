// Conventions of the partition library.
//
// Class objects. Every map scheme, partition kind and support class has one
// small class object: a named, immortal value that knows its superclass
// ("is this class or a subclass") and answers the class-wide questions
// (`order`, `partitionClass`, `userVisibleName`, ...) through virtuals. Class
// objects are made on first use by their accessor (`GPTPartitionMap::
// classObject()` and the like) and record themselves in a by-name registry;
// `JTClass::classNamed` answers only classes that exist in this program, so
// "is there a class named JTCoreStorageGroup" answers no. There is no load-
// time magic: a module that must be known by name before first use offers an
// explicit registrar function.
//
// Property keys are interned constants (`HVKey`, a pointer to one constant
// string) compared by address, never by their text.
//
// Optional delegate messages are virtuals whose default means "does not
// answer it"; capability protocols are interfaces tested with dynamic_cast.
//
// Abstract methods raise JTUnimplementedMethodException ("UnimplementedMethod");
// named failures raise JTException, broken invariants JTAssertionFailure
// (JT_ASSERT). Copies are `copy()` on the dynamic type.
#pragma once

#include <QString>

class JTClass {
  public:
    JTClass(const QString &name, const JTClass *superclass);
    // A class made for a while (tests) leaves the registry with it.
    virtual ~JTClass();
    JTClass(const JTClass &) = delete;
    JTClass &operator=(const JTClass &) = delete;

    const QString &className() const { return name_; }
    const JTClass *superclass() const { return superclass_; }
    // This class, or one derived from the other.
    bool isSubclassOfClass(const JTClass *other) const;

    // The class object of that name that exists in this program, or null.
    static const JTClass *classNamed(const QString &name);

  private:
    QString name_;
    const JTClass *superclass_;
};
