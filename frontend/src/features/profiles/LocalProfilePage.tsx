import { useCallback, useEffect, useId, useRef, useState, type FormEvent } from "react";
import { useNotices } from "../../shared/notices";
import { useDraft } from "../../shared/useDraft";
import { Button, Card, EmptyState, ErrorState, LoadingState, Icon } from "../../shared/ui";
import { errorText } from "../../shell/client";
import { profilesApi } from "./api";
import { Avatar } from "./Avatar";
import { ColorPicker } from "./ColorPicker";
import { useIdentity } from "./context";
import { forgetPictureUrls, pictureFileError, pictureUrl, preparePicture, type PictureKind } from "./images";
import {
  ACCENT_COLORS,
  BIO_MAX,
  NAME_MAX,
  localProfileErrors,
  memberSince,
  profileChanges,
  safeColor,
  type LocalProfileForm,
} from "./rules";
import type { LocalProfile } from "./types";
import "./profiles.css";
import { ProfilesPanel } from "./ProfilesPanel";

type Load = { status: "loading" } | { status: "error"; message: string } | { status: "ready"; profile: LocalProfile | null };

const text = (err: unknown) => (err instanceof Error ? err.message : errorText(err));

/** The local profile page: picture, banner, name, biography and colour of the active library. */
export function LocalProfilePage() {
  const [load, setLoad] = useState<Load>({ status: "loading" });
  const fetchProfile = useCallback(async () => {
    try {
      setLoad({ status: "ready", profile: await profilesApi.localProfile() });
    } catch (err) {
      setLoad({ status: "error", message: text(err) });
    }
  }, []);
  useEffect(() => {
    void fetchProfile();
  }, [fetchProfile]);

  if (load.status === "loading") return <LoadingState label="Cargando tu perfil…" />;
  if (load.status === "error")
    return (
      <ErrorState
        title="No se pudo cargar tu perfil"
        message={load.message}
        onRetry={() => {
          setLoad({ status: "loading" });
          void fetchProfile();
        }}
      />
    );
  if (!load.profile)
    return (
      <>
        <CreateLocalProfile onCreated={(profile) => setLoad({ status: "ready", profile })} />
        <ProfilesPanel />
      </>
    );
  return (
    <>
      <ProfileView profile={load.profile} onChanged={(profile) => setLoad({ status: "ready", profile })} reload={fetchProfile} />
      <ProfilesPanel />
    </>
  );
}

function CreateLocalProfile({ onCreated }: { onCreated: (p: LocalProfile) => void }) {
  const identity = useIdentity();
  const { reportError } = useNotices();
  const [name, setName] = useState(identity?.session?.displayName ?? "");
  const [accent, setAccent] = useState(safeColor(identity?.session?.accentColor, ACCENT_COLORS[1].value));
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const nameId = useId();

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    const problem = localProfileErrors({ name, bio: "", accent }).name;
    if (problem) {
      setError(problem);
      return;
    }
    setBusy(true);
    try {
      onCreated(await profilesApi.createLocalProfile(name.trim(), accent));
      void identity?.refresh();
    } catch (err) {
      reportError(err, "No se pudo crear tu perfil");
      setBusy(false);
    }
  };

  return (
    <div className="pf-page pf-page-narrow">
      <EmptyState icon="user" title="Aún no tienes perfil en esta biblioteca">
        Ponle nombre y color; después podrás añadir una foto, una portada y una biografía.
      </EmptyState>
      <Card>
        <form className="pf-form" onSubmit={(e) => void submit(e)} noValidate data-testid="local-profile-create">
          <div className="pf-create-head">
            <Avatar name={name || "?"} color={accent} size={56} />
            <div className={`pf-field pf-grow ${error ? "has-error" : ""}`}>
              <label className="pf-label" htmlFor={nameId}>
                Nombre
              </label>
              <input
                id={nameId}
                className="input"
                value={name}
                autoComplete="off"
                aria-invalid={error ? true : undefined}
                onChange={(e) => {
                  setName(e.target.value);
                  setError(null);
                }}
                data-testid="local-profile-create-name"
              />
              {error && (
                <p className="pf-field-error" role="alert">
                  {error}
                </p>
              )}
            </div>
          </div>
          <div className="pf-field">
            <span className="pf-label">Color de acento</span>
            <ColorPicker value={accent} onChange={setAccent} />
          </div>
          <div className="pf-form-actions">
            <Button type="submit" variant="primary" busy={busy} data-testid="local-profile-create-submit">
              Crear mi perfil
            </Button>
          </div>
        </form>
      </Card>
    </div>
  );
}

function usePictureUrl(ref: string | null, preview: string | null): string | null {
  const [url, setUrl] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    if (preview) setUrl(preview);
    else void pictureUrl(ref).then((u) => live && setUrl(u));
    return () => {
      live = false;
    };
  }, [ref, preview]);
  return url;
}

function ProfileView({ profile, onChanged, reload }: { profile: LocalProfile; onChanged: (p: LocalProfile) => void; reload: () => Promise<void> }) {
  const identity = useIdentity();
  const { notify, reportError } = useNotices();
  const [previews, setPreviews] = useState<Record<PictureKind, string | null>>({ avatar: null, banner: null });
  const [uploading, setUploading] = useState<PictureKind | null>(null);
  const [bannerBroken, setBannerBroken] = useState(false);
  const [leaving, setLeaving] = useState(false);
  const avatarInput = useRef<HTMLInputElement>(null);
  const bannerInput = useRef<HTMLInputElement>(null);
  const bannerUrl = usePictureUrl(profile.banner_path, previews.banner);
  const tone = safeColor(profile.accent_color, "#e91429");
  const since = memberSince(profile.created_at);

  const livePreviews = useRef(previews);
  livePreviews.current = previews;

  useEffect(() => setBannerBroken(false), [bannerUrl]);
  useEffect(
    () => () => {
      Object.values(livePreviews.current).forEach((u) => u && URL.revokeObjectURL(u));
    },
    [],
  );

  const choose = async (kind: PictureKind, file: File | undefined) => {
    if (!file) return;
    const problem = pictureFileError(file);
    const what = kind === "avatar" ? "la foto de perfil" : "la portada";
    if (problem) {
      notify({ kind: "warning", title: `No se puede usar esa imagen como ${kind === "avatar" ? "foto" : "portada"}`, message: problem });
      return;
    }
    setUploading(kind);
    try {
      const { bytes, previewUrl } = await preparePicture(file, kind);
      await (kind === "avatar" ? profilesApi.saveAvatar(bytes) : profilesApi.saveBanner(bytes));
      forgetPictureUrls();
      setPreviews((p) => {
        const old = p[kind];
        if (old) URL.revokeObjectURL(old);
        return { ...p, [kind]: previewUrl };
      });
      notify({ kind: "success", title: kind === "avatar" ? "Foto de perfil actualizada" : "Portada actualizada" });
      await reload();
      void identity?.refresh();
    } catch (err) {
      reportError(err, `No se pudo guardar ${what}`);
    } finally {
      setUploading(null);
    }
  };

  const leave = async () => {
    if (!identity) return;
    setLeaving(true);
    const r = await identity.openGate();
    setLeaving(false);
    if (!r.ok && !r.shown) reportError(r.error, "No se pudo cerrar la sesión del perfil");
  };

  return (
    <div className="pf-page" data-testid="local-profile-page">
      <section className="pf-hero" style={{ ["--pf-tone" as string]: tone }}>
        <div className="pf-hero-banner" data-testid="local-profile-banner">
          {bannerUrl && !bannerBroken ? (
            <img src={bannerUrl} alt="" onError={() => setBannerBroken(true)} />
          ) : (
            <span className="pf-hero-banner-fill" aria-hidden="true" />
          )}
          <input
            ref={bannerInput}
            type="file"
            accept="image/png,image/jpeg,image/webp,image/gif,image/bmp"
            hidden
            data-testid="local-profile-banner-input"
            onChange={(e) => {
              void choose("banner", e.target.files?.[0]);
              e.target.value = "";
            }}
          />
          <Button
            size="sm"
            className="pf-hero-banner-btn"
            busy={uploading === "banner"}
            disabled={uploading !== null}
            onClick={() => bannerInput.current?.click()}
            data-testid="local-profile-banner-change"
          >
            Cambiar portada
          </Button>
        </div>
        <div className="pf-hero-row">
          <div className="pf-hero-avatar">
            <Avatar name={profile.display_name} color={tone} imageRef={profile.avatar_path} previewUrl={previews.avatar} size={112} />
            <input
              ref={avatarInput}
              type="file"
              accept="image/png,image/jpeg,image/webp,image/gif,image/bmp"
              hidden
              data-testid="local-profile-avatar-input"
              onChange={(e) => {
                void choose("avatar", e.target.files?.[0]);
                e.target.value = "";
              }}
            />
            <button
              type="button"
              className="pf-hero-avatar-btn"
              aria-label="Cambiar foto de perfil"
              title="Cambiar foto de perfil"
              disabled={uploading !== null}
              aria-busy={uploading === "avatar" || undefined}
              onClick={() => avatarInput.current?.click()}
              data-testid="local-profile-avatar-change"
            >
              <Icon name="camera" size={16} />
            </button>
          </div>
          <div className="pf-hero-text">
            <h2 className="pf-hero-name" data-testid="local-profile-name">
              {profile.display_name || "Sin nombre"}
            </h2>
            <p className={`pf-hero-bio ${profile.bio ? "" : "is-empty"}`}>{profile.bio || "Todavía no has escrito una biografía."}</p>
            <p className="pf-hero-meta">
              {since ? `Miembro desde ${since}` : null}
              {identity?.session ? ` · Perfil ${identity.session.isGuest ? "de invitado" : identity.session.displayName}` : null}
            </p>
          </div>
          {identity?.session && (
            <div className="pf-hero-actions">
              <Button icon="power" onClick={() => void leave()} busy={leaving} data-testid="local-profile-leave">
                Cambiar de perfil
              </Button>
            </div>
          )}
        </div>
      </section>
      <EditProfileCard profile={profile} onSaved={onChanged} />
    </div>
  );
}

const profileForm = (profile: LocalProfile): LocalProfileForm => ({
  name: profile.display_name,
  bio: profile.bio ?? "",
  accent: profile.accent_color,
});

function EditProfileCard({ profile, onSaved }: { profile: LocalProfile; onSaved: (p: LocalProfile) => void }) {
  const identity = useIdentity();
  const { notify, reportError } = useNotices();
  const [form, setForm] = useDraft(profile, profileForm);
  const [busy, setBusy] = useState(false);
  const ids = { name: useId(), bio: useId() };

  const errors = localProfileErrors(form);
  const changes = profileChanges(profile, form);
  const dirty = Object.keys(changes).length > 0;
  const bioLength = [...form.bio].length;

  const save = async (e?: FormEvent) => {
    e?.preventDefault();
    if (!dirty || busy || Object.keys(errors).length > 0) return;
    setBusy(true);
    try {
      const saved = await profilesApi.updateLocalProfile(changes);
      onSaved(saved);
      notify({ kind: "success", title: "Perfil guardado" });
      void identity?.refresh();
    } catch (err) {
      reportError(err, "No se pudo guardar el perfil");
    } finally {
      setBusy(false);
    }
  };

  return (
    <Card title="Editar perfil" icon="user">
      <form
        className="pf-form pf-edit"
        onSubmit={(e) => void save(e)}
        noValidate
        data-testid="local-profile-form"
        onKeyDown={(e) => {
          if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) void save();
          if (e.key === "Escape" && dirty) {
            e.preventDefault();
            setForm(profileForm(profile));
          }
        }}
      >
        <div className={`pf-field ${errors.name ? "has-error" : ""}`}>
          <label className="pf-label" htmlFor={ids.name}>
            Nombre
          </label>
          <input
            id={ids.name}
            className="input"
            value={form.name}
            maxLength={NAME_MAX + 10}
            autoComplete="off"
            aria-invalid={errors.name ? true : undefined}
            onChange={(e) => setForm((f) => ({ ...f, name: e.target.value }))}
            data-testid="local-profile-name-input"
          />
          {errors.name && (
            <p className="pf-field-error" role="alert">
              {errors.name}
            </p>
          )}
        </div>
        <div className={`pf-field ${errors.bio ? "has-error" : ""}`}>
          <div className="pf-label-row">
            <label className="pf-label" htmlFor={ids.bio}>
              Biografía
            </label>
            <span className={`pf-counter ${bioLength > BIO_MAX ? "is-over" : ""}`} aria-live="polite">
              {bioLength}/{BIO_MAX}
            </span>
          </div>
          <textarea
            id={ids.bio}
            className="input pf-textarea"
            rows={3}
            value={form.bio}
            placeholder="Cuenta qué música te mueve"
            aria-invalid={errors.bio ? true : undefined}
            onChange={(e) => setForm((f) => ({ ...f, bio: e.target.value }))}
            data-testid="local-profile-bio-input"
          />
          {errors.bio && (
            <p className="pf-field-error" role="alert">
              {errors.bio}
            </p>
          )}
        </div>
        <div className="pf-field">
          <span className="pf-label">Color de acento</span>
          <ColorPicker value={form.accent} onChange={(accent) => setForm((f) => ({ ...f, accent }))} testId="local-profile-color" />
        </div>
        <div className="pf-form-actions">
          <span className="pf-foot-hint">{dirty ? "Tienes cambios sin guardar." : "\u00a0"}</span>
          <Button onClick={() => setForm(profileForm(profile))} disabled={!dirty || busy} data-testid="local-profile-discard">
            Descartar
          </Button>
          <Button type="submit" variant="primary" busy={busy} disabled={!dirty || Object.keys(errors).length > 0} data-testid="local-profile-save">
            Guardar cambios
          </Button>
        </div>
      </form>
    </Card>
  );
}
