/*
 * Builds the property map of each API event and hands it to KPStatisticTool. The start, success
 * and fail events share the base map from access(), to which fail adds its error fields; the
 * resend events build their own, with the key APIName in place of api_name. trackEvent forwards
 * the caller's map unchanged.
 */
#include "KPNetworkModule/NetworkStatisticTool.h"

#include "KPStatisticModule/KPStatisticTool.h"

namespace {
// QString tells null from empty; the null form is replaced so that the property still carries a
// text.
QString orEmpty(const QString& s) { return s.isNull() ? QString("") : s; }

QVariantMap access(const QString& node, const QString& apiName, bool vpn)
{
  return QVariantMap{{"proxy", orEmpty(node)}, {"api_name", orEmpty(apiName)}, {"vpn_status", vpn}};
}
} // namespace

void NetworkStatisticTool::trackAPIAccessStartWithAPINode(const QString& node, const QString& apiName, bool vpn)
{
  KPStatisticTool::trackEvent(QStringLiteral("api_start"), access(node, apiName, vpn));
}

void NetworkStatisticTool::trackAPIAccessSuccessWithAPINode(const QString& node, const QString& apiName, bool vpn)
{
  KPStatisticTool::trackEvent(QStringLiteral("api_succeed"), access(node, apiName, vpn));
}

void NetworkStatisticTool::trackAPIAccessFailWithAPINode(const QString& node, const QString& apiName, const QString& exception,
                                                         const QString& customMsg, const QString& httpCode, bool vpn)
{
  QVariantMap p = access(node, apiName, vpn);
  p.insert("api_exception", orEmpty(exception));
  p.insert("custom_msg", orEmpty(customMsg));
  // Not always an HTTP status: KPBaseRequest passes "200" for an answer that failed verification,
  // and otherwise its own error codes, such as "-1001" for a timeout.
  p.insert("httpCode", orEmpty(httpCode));
  KPStatisticTool::trackEvent(QStringLiteral("api_fail"), p);
}

void NetworkStatisticTool::trackMessageResendWithAPIName(const QString& apiName, const QString& node, const QString& errorMsg)
{
  KPStatisticTool::trackEvent(QStringLiteral("api_message_resend"),
                              QVariantMap{{"proxy", orEmpty(node)}, {"APIName", orEmpty(apiName)}, {"errorMsg", orEmpty(errorMsg)}});
}

void NetworkStatisticTool::trackMessageResendSuccessWithAPIName(const QString& apiName, const QString& node)
{
  // KPBaseRequest sends this in addition to api_succeed, so a successful resend produces both
  // events.
  KPStatisticTool::trackEvent(QStringLiteral("api_message_resend_succeed"),
                              QVariantMap{{"proxy", orEmpty(node)}, {"APIName", orEmpty(apiName)}});
}

void NetworkStatisticTool::trackEvent(const QString& name, const QVariantMap& p) { KPStatisticTool::trackEvent(name, p); }
