/*
 * Checks that masking replaces values under secret keys however deeply objects and arrays nest
 * them, leaves the other values with their types, and turns a set string into a text that gives
 * away neither its content nor its length.
 */
#include "platform/Log.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <gtest/gtest.h>

using namespace skyhop;

TEST(Log, MaskedJsonHidesSecretsAtAnyDepthAndKeepsTheRest)
{
  const QJsonObject options{{"host", "10.1.0.2"},
                            {"password", "hunter2-pass"},
                            {"plugins", QJsonArray{QJsonObject{{"obscureKey", "k3y"}, {"port", 53}}}},
                            {"config", QJsonObject{{"ikev1", QJsonObject{{"psk", "presharedsecret"}}}}}};
  const QJsonObject masked = maskedJson(options, defaultSecretKeys());
  // Searching the serialized text finds a secret left at any level, without walking the nested
  // objects.
  const QByteArray text = QJsonDocument(masked).toJson(QJsonDocument::Compact);
  for (const char* secret : {"hunter2-pass", "k3y", "presharedsecret"})
    EXPECT_FALSE(text.contains(secret)) << secret;
  EXPECT_TRUE(text.contains("10.1.0.2"));
  EXPECT_EQ(masked["password"].toString(), kMaskedSecret);
  EXPECT_EQ(masked["plugins"].toArray()[0].toObject()["port"].toInt(), 53);
}

TEST(Log, MaskSecretShowsOnlyWhetherAValueWasSet)
{
  EXPECT_EQ(maskSecret("a"), maskSecret("a much longer secret"));
  EXPECT_TRUE(maskSecret("").isEmpty());
}
