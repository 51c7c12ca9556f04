#include "station/icecast_news.h"

namespace sondrix {

namespace {

std::string faultText(const TStationTexts& texts, const IcecastReport& report) {
  switch (report.Fault) {
  case IcecastFault::None:
    return {};
  case IcecastFault::LoginRefused:
    return texts.IcecastLoginRefusedText;
  case IcecastFault::MountRefused:
    return texts.IcecastMountRefusedText;
  case IcecastFault::NotFound:
    return texts.IcecastNotFoundText;
  case IcecastFault::BadRequest:
    return texts.IcecastBadRequestText;
  case IcecastFault::Refused4xx:
    return texts.IcecastRefusedText;
  case IcecastFault::ServerError:
    return texts.IcecastServerErrorText;
  case IcecastFault::Unreachable:
    return texts.IcecastUnreachableText;
  case IcecastFault::TimedOut:
    return texts.IcecastTimedOutText;
  case IcecastFault::ConnectionLost:
    return texts.IcecastLostText;
  case IcecastFault::Other:
    break;
  }
  return report.Detail;
}

std::string seconds(const TStationTexts& texts, std::chrono::milliseconds delay) {
  const auto ms = delay.count();
  std::string number = std::to_string(ms / 1000);
  if (ms % 1000 != 0)
    number += "." + std::to_string(ms % 1000 / 100);
  return number + texts.IcecastSecondsText;
}

} // namespace

std::string icecastNewsText(const TStationTexts& Texts, const IcecastReport& Report) {
  const std::string head = "Icecast " + Report.Label + ": ";
  if (Report.Connected)
    return head + Texts.IcecastConnectedText;
  std::string why = faultText(Texts, Report);
  if (Report.Lost && Report.Fault != IcecastFault::ConnectionLost)
    why = Texts.IcecastLostText + " (" + why + ")";
  return head + why + Texts.IcecastRetryText + seconds(Texts, Report.RetryIn);
}

std::string icecastUrlReasonText(const TStationTexts& Texts, const std::string& Reason) {
  static const std::pair<const char*, const char*> kRussian[] = {
      {"it must start with icecast://", "он должен начинаться с icecast://"},
      {"it holds a blank or a control character (percent-encode them)",
       "в нём пробел или управляющий символ (закодируйте их через %)"},
      {"it names no password (icecast://source:PASSWORD@HOST:PORT/MOUNT)",
       "в нём нет пароля (icecast://source:ПАРОЛЬ@СЕРВЕР:ПОРТ/ТОЧКА)"},
      {"its user or password has a broken %-escape", "в имени или пароле испорчен %-код"},
      {"its IPv6 address has no closing bracket", "у адреса IPv6 нет закрывающей скобки"},
      {"text follows its IPv6 address", "после адреса IPv6 лишний текст"},
      {"its port is empty", "порт не указан"},
      {"it names no server", "в нём нет сервера"},
      {"its port must be a number from 1 to 65535", "порт должен быть числом от 1 до 65535"},
      {"it names no mount (e.g. /live)", "в нём нет точки монтирования (например, /live)"},
      {"its mount may not hold ?, # or %", "в точке монтирования не может быть ?, # или %"},
  };
  if (Texts.Code == "ru")
    for (const auto& [english, russian] : kRussian)
      if (Reason == english)
        return russian;
  return Reason;
}

} // namespace sondrix
