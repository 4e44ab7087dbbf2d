// The MPD reader's handlers of the manifest's own elements: MPD, its periods,
// adaptation sets and representations, their descriptors, content protection
// and base URLs.
#include "formats/DashMpdParserInternal.h"

#include <cstdlib>

#include "formats/DashMpdRecords.h"

namespace plenkor::mpd::reader {
namespace {

// Fills a descriptor from schemeIdUri and value.
void readDescriptor(const Element& element, MpdDescriptor* descriptor) {
  element.forEachAttribute([&](const Attribute& a) -> int32_t {
    if (a.is("schemeIdUri")) {
      copyText(descriptor->schemeIdUri, a);
    } else if (a.is("value")) {
      copyText(descriptor->value, a);
    }
    return STATUS_SUCCESS;
  });
}

// pssh, groupId and expires: text elements of the current content protection.
int startProtectionText(DashMpd* root, char* field, TextTarget target) {
  field[0] = '\0';
  root->textTarget = target;
  return 1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Start handlers, one per known element. Each is named as its diagnostics
// name it.

int mpdStartElementFunc(DashMpd* root, const Element& element) {
  const char* const function = __func__;  // __func__ inside a lambda names the lambda
  auto* info = allocateRecord<MpdInfo>();
  if (info == nullptr) {
    report(__func__, "Failed to allocate MPD object");
    return fail(root, STATUS_OUT_OF_MEMORY);
  }
  const int32_t status = element.forEachAttribute([&](const Attribute& a) -> int32_t {
    if (a.is("xsi", "schemaLocation")) {
      copyText(info->schemaLocation, a);
    } else if (a.is("type")) {
      info->type = a.valueIs("dynamic") ? 1 : 0;
    } else if (a.is("mediaPresentationDuration")) {
      return readDuration(function, a, kDurationFailure, &info->mediaPresentationDuration);
    } else if (a.is("minBufferTime")) {
      return readDuration(function, a, kDurationFailure, &info->minBufferTime);
    } else if (a.is("minimumUpdatePeriod")) {
      return readDuration(function, a, kDurationFailure, &info->minimumUpdatePeriod);
    } else if (a.is("suggestedPresentationDelay")) {
      return readDuration(function, a, kDurationFailure, &info->suggestedPresentationDelay);
    } else if (a.is("timeShiftBufferDepth")) {
      return readDuration(function, a, kDurationFailure, &info->timeShiftBufferDepth);
    } else if (a.is("maxSegmentDuration")) {
      return readDuration(function, a, "Failed to parse max segment duration %.*s",
                          &info->maxSegmentDuration);
    } else if (a.is("availabilityStartTime")) {
      copyText(info->availabilityStartTime, a);
    } else if (a.is("profiles")) {
      copyText(info->profiles, a);
    }
    return STATUS_SUCCESS;
  });
  if (status != STATUS_SUCCESS) {
    freeMpdInfo(info);
    return fail(root, status);
  }
  root->mpd = info;
  return 1;
}

int periodStartElementFunc(DashMpd* root, const Element& element) {
  const char* const function = __func__;  // __func__ inside a lambda names the lambda
  MpdInfo* info = root->mpd;
  if (info == nullptr) return fail(root, STATUS_MPD_NO_PARENT);
  if (info->periodCount >= kMaxPeriods) {
    report(__func__, "Found more Period elements than expected %d", static_cast<int>(kMaxPeriods));
    return fail(root, STATUS_MPD_TOO_MANY_PERIODS);
  }
  auto* period = allocateRecord<MpdPeriod>();
  if (period == nullptr) {
    report(__func__, "Failed to allocate Period object");
    return fail(root, STATUS_OUT_OF_MEMORY);
  }
  const int32_t status = element.forEachAttribute([&](const Attribute& a) -> int32_t {
    if (a.is("start")) return readDuration(function, a, kDurationFailure, &period->start);
    if (a.is("id")) copyText(period->id, a);
    return STATUS_SUCCESS;
  });
  if (status != STATUS_SUCCESS) {
    freePeriod(period);
    return fail(root, status);
  }
  info->periods[info->periodCount++] = period;
  return 1;
}

int utcTimingStartElementFunc(DashMpd* root, const Element& element) {
  MpdInfo* info = root->mpd;
  if (info == nullptr) return fail(root, STATUS_MPD_NO_OWNER);
  element.forEachAttribute([&](const Attribute& a) -> int32_t {
    if (a.is("value")) copyText(info->utcTiming, a);
    return STATUS_SUCCESS;
  });
  return 1;
}

int baseUrlStartElementFunc(DashMpd* root, const Element&) {
  char* baseUrl = baseUrlOwner(root);
  if (baseUrl == nullptr) return fail(root, STATUS_MPD_NO_PARENT);
  baseUrl[0] = '\0';
  root->textTarget = kBaseUrlText;
  return 1;
}

int programInformationStartElementFunc(DashMpd* root, const Element&) {
  MpdInfo* info = root->mpd;
  if (info == nullptr) return fail(root, STATUS_MPD_NO_PARENT);
  auto* programInformation = allocateRecord<MpdProgramInformation>();
  if (programInformation == nullptr) {
    report(__func__, "Failed to allocate Program Information object");
    return fail(root, STATUS_OUT_OF_MEMORY);
  }
  freeProgramInformation(info->programInformation);
  info->programInformation = programInformation;
  return 1;
}

int roleStartElementFunc(DashMpd* root, const Element& element) {
  MpdProgramInformation* programInformation =
      root->mpd != nullptr ? root->mpd->programInformation : nullptr;
  if (programInformation == nullptr) return fail(root, STATUS_MPD_NO_DESCRIPTOR_OWNER);
  if (programInformation->roleCount >= kMaxDescriptors) {
    report(__func__,
           "Unable to store Role object. The ProgramInformation element already contains the "
           "maximum number "
           "of Role elements");
    return 1;
  }
  auto* role = allocateRecord<MpdDescriptor>();
  if (role == nullptr) {
    report(__func__, "Failed to allocate Role object");
    return fail(root, STATUS_OUT_OF_MEMORY);
  }
  readDescriptor(element, role);
  programInformation->roles[programInformation->roleCount++] = role;
  return 1;
}

int adaptationSetStartElementFunc(DashMpd* root, const Element& element) {
  MpdPeriod* period = currentPeriod(root);
  if (period == nullptr) return fail(root, STATUS_MPD_NO_PARENT);
  if (period->adaptationSetCount >= kMaxAdaptationSets) {
    report(__func__, "Found more AdaptationSet elements than expected %d",
           static_cast<int>(kMaxAdaptationSets));
    return fail(root, STATUS_MPD_TOO_MANY_ADAPTATION_SETS);
  }
  auto* set = allocateRecord<MpdAdaptationSet>();
  if (set == nullptr) {
    report(__func__, "Failed to allocate AdaptationSet object");
    return fail(root, STATUS_OUT_OF_MEMORY);
  }
  const int32_t status = element.forEachAttribute([&](const Attribute& a) -> int32_t {
    if (a.prefix != nullptr || a.uri != nullptr) return STATUS_SUCCESS;
    if (a.is("group")) return readNumber(a, &set->group);
    if (a.is("subsegmentStartsWithSAP")) return readNumber(a, &set->subsegmentStartsWithSAP);
    if (a.is("startWithSAP")) return readNumber(a, &set->startWithSAP);
    if (a.is("segmentAlignment")) {
      set->segmentAlignment = readFlag(a);
    } else if (a.is("subsegmentAlignment")) {
      set->subsegmentAlignment = readFlag(a);
    } else if (a.is("bitstreamSwitching")) {
      set->bitstreamSwitching = readFlag(a);
    } else if (a.is("mimeType")) {
      copyText(set->mimeType, a);
    } else if (a.is("lang")) {
      copyText(set->lang, a);
    } else if (a.is("contentType")) {
      copyText(set->contentType, a);
    } else if (a.is("par")) {
      copyText(set->par, a);
    }
    return STATUS_SUCCESS;
  });
  if (status != STATUS_SUCCESS) {
    freeAdaptationSet(set);
    return fail(root, status);
  }
  period->adaptationSets[period->adaptationSetCount++] = set;
  return 1;
}

int representationStartElementFunc(DashMpd* root, const Element& element) {
  MpdAdaptationSet* set = currentAdaptationSet(root);
  if (set == nullptr) return fail(root, STATUS_MPD_NO_ADAPTATION_SET);
  if (set->representationCount >= kMaxRepresentations) {
    report(__func__, "Found more Representation elements than expected %d",
           static_cast<int>(kMaxRepresentations));
    return fail(root, STATUS_MPD_TOO_MANY_REPRESENTATIONS);
  }
  auto* representation = allocateRecord<MpdRepresentation>();
  if (representation == nullptr) {
    report(__func__, "Failed to allocate Representation object");
    return fail(root, STATUS_OUT_OF_MEMORY);
  }
  const int32_t status = element.forEachAttribute([&](const Attribute& a) -> int32_t {
    if (a.is("audioSamplingRate")) return readNumber(a, &representation->audioSamplingRate);
    if (a.is("bandwidth")) return readNumber(a, &representation->bandwidth);
    if (a.is("width")) return readNumber(a, &representation->width);
    if (a.is("height")) return readNumber(a, &representation->height);
    if (a.is("startWithSAP")) return readNumber(a, &representation->startWithSAP);
    if (a.is("qualityRanking")) return readNumber(a, &representation->qualityRanking);
    if (a.is("id")) {
      copyText(representation->id, a);
    } else if (a.is("codecs")) {
      copyText(representation->codecs, a);
    } else if (a.is("codecPrivateData")) {
      copyText(representation->codecPrivateData, a);
    } else if (a.is("frameRate")) {
      copyText(representation->frameRate, a);
    } else if (a.is("sar")) {
      copyText(representation->sar, a);
    } else if (a.is("mimeType")) {
      copyText(representation->mimeType, a);
    }
    return STATUS_SUCCESS;
  });
  if (status != STATUS_SUCCESS) {
    freeRepresentation(representation);
    return fail(root, status);
  }
  set->representations[set->representationCount++] = representation;
  return 1;
}

int protectionStartElementFunc(DashMpd* root, const Element& element) {
  MpdAdaptationSet* set = currentAdaptationSet(root);
  if (set == nullptr) return fail(root, STATUS_MPD_NO_ADAPTATION_SET);
  if (set->contentProtectionCount >= kMaxProtections) {
    report(__func__, "Found more Protection elements than expected %d",
           static_cast<int>(kMaxProtections));
    return fail(root, STATUS_MPD_TOO_MANY_PROTECTIONS);
  }
  auto* protection = allocateRecord<MpdContentProtection>();
  if (protection == nullptr) {
    report(__func__, "Failed to allocate Protection object");
    return fail(root, STATUS_OUT_OF_MEMORY);
  }
  element.forEachAttribute([&](const Attribute& a) -> int32_t {
    if (a.is("schemeIdUri")) {
      copyText(protection->schemeIdUri, a);
    } else if (a.is("value")) {
      copyText(protection->value, a);
    } else if (a.is("cenc", "default_KID")) {
      copyText(protection->defaultKid, a);
    } else if (a.is("groupId")) {
      copyText(protection->groupId, a);
    } else if (a.is("expires")) {
      copyText(protection->expires, a);
    }
    return STATUS_SUCCESS;
  });
  set->contentProtections[set->contentProtectionCount++] = protection;
  return 1;
}

int psshStartElementFunc(DashMpd* root, const Element&) {
  MpdContentProtection* protection = currentProtection(root);
  if (protection == nullptr) return fail(root, STATUS_MPD_NO_CONTENT_PROTECTION);
  return startProtectionText(root, protection->pssh, kPsshText);
}

int groupIdStartElementFunc(DashMpd* root, const Element&) {
  MpdContentProtection* protection = currentProtection(root);
  if (protection == nullptr) return fail(root, STATUS_MPD_NO_CONTENT_PROTECTION);
  return startProtectionText(root, protection->groupId, kGroupIdText);
}

int expiresStartElementFunc(DashMpd* root, const Element&) {
  MpdContentProtection* protection = currentProtection(root);
  if (protection == nullptr) return fail(root, STATUS_MPD_NO_CONTENT_PROTECTION);
  return startProtectionText(root, protection->expires, kExpiresText);
}

int supplementalPropertyStartElementFunc(DashMpd* root, const Element& element) {
  MpdAdaptationSet* set = currentAdaptationSet(root);
  if (set == nullptr) return fail(root, STATUS_MPD_NO_DESCRIPTOR_OWNER);
  MpdRepresentation* representation = currentRepresentation(root);
  MpdDescriptor** list = representation != nullptr ? representation->supplementalProperties
                                                   : set->supplementalProperties;
  uint32_t* count = representation != nullptr ? &representation->supplementalPropertyCount
                                              : &set->supplementalPropertyCount;
  if (*count >= kMaxDescriptors) {
    report(__func__,
           "Unable to store SupplementalProperty object. The AdaptationSet element already "
           "contains the maximum "
           "number of SupplementalProperty elements");
    return 1;
  }
  auto* property = allocateRecord<MpdDescriptor>();
  if (property == nullptr) {
    report(__func__, "Failed to allocate SupplementalProperty object");
    return fail(root, STATUS_OUT_OF_MEMORY);
  }
  readDescriptor(element, property);
  list[(*count)++] = property;
  return 1;
}

int inbandEventStreamStartElementFunc(DashMpd* root, const Element& element) {
  MpdAdaptationSet* set = currentAdaptationSet(root);
  if (set == nullptr) return fail(root, STATUS_MPD_NO_ADAPTATION_SET);
  if (set->inbandEventStream != nullptr) {
    report(__func__, "Multiple %s elements are defined", "InbandEventStream");
    return fail(root, STATUS_MPD_DUPLICATE_INBAND_EVENT_STREAM);
  }
  auto* stream = allocateRecord<MpdInbandEventStream>();
  if (stream == nullptr) {
    report(__func__, "Failed to allocate InbandEventStreamEnd object");
    return fail(root, STATUS_OUT_OF_MEMORY);
  }
  const int32_t status = element.forEachAttribute([&](const Attribute& a) -> int32_t {
    if (a.is("value")) return strtoi32(a.value, a.end(), kDecimal, &stream->value);
    if (a.is("schemeIdUri")) copyText(stream->schemeIdUri, a);
    return STATUS_SUCCESS;
  });
  if (status != STATUS_SUCCESS) {
    std::free(stream);
    return fail(root, status);
  }
  set->inbandEventStream = stream;
  return 1;
}

int audioChannelConfigurationStartElementFunc(DashMpd* root, const Element& element) {
  MpdRepresentation* representation = currentRepresentation(root);
  if (representation == nullptr) return fail(root, STATUS_MPD_NO_OWNER);
  if (representation->audioChannelConfiguration != nullptr) {
    report(__func__, "Multiple %s elements are defined", "AudioChannelConfiguration");
    return fail(root, STATUS_MPD_DUPLICATE_AUDIO_CHANNEL_CONFIGURATION);
  }
  auto* configuration = allocateRecord<MpdAudioChannelConfiguration>();
  if (configuration == nullptr) {
    report(__func__, "Failed to allocate AudioChannelConfiguration object");
    return fail(root, STATUS_OUT_OF_MEMORY);
  }
  element.forEachAttribute([&](const Attribute& a) -> int32_t {
    if (a.is("schemeIdUri")) {
      copyText(configuration->schemeIdUri, a);
    } else if (a.is("value")) {
      copyText(configuration->value, a);
    }
    return STATUS_SUCCESS;
  });
  representation->audioChannelConfiguration = configuration;
  return 1;
}

// ---------------------------------------------------------------------------
// End handlers: called for the element named in their row.

void endText(DashMpd* root) { root->textTarget = kNoText; }

// ---------------------------------------------------------------------------
// Character handlers: called while their row's text target is being collected.

void baseUrlCharElementFunc(DashMpd* root, const char* text, size_t length) {
  char* baseUrl = baseUrlOwner(root);
  if (baseUrl != nullptr) appendText(baseUrl, kBaseUrlCapacity, text, length);
}

void psshCharElementFunc(DashMpd* root, const char* text, size_t length) {
  if (MpdContentProtection* protection = currentProtection(root))
    appendText(protection->pssh, sizeof(protection->pssh), text, length);
}

void groupIdCharElementFunc(DashMpd* root, const char* text, size_t length) {
  if (MpdContentProtection* protection = currentProtection(root))
    appendText(protection->groupId, sizeof(protection->groupId), text, length);
}

void expiresCharElementFunc(DashMpd* root, const char* text, size_t length) {
  if (MpdContentProtection* protection = currentProtection(root))
    appendText(protection->expires, sizeof(protection->expires), text, length);
}

}  // namespace plenkor::mpd::reader
